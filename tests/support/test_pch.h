// The headers nearly every test file parses: GoogleTest, nlohmann-json and
// the standard library's common parts. They are precompiled once for all
// test executables (CMakeLists.txt), which saves parsing them in each of the
// test files; a test file still includes what it uses itself.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <variant>
#include <vector>
