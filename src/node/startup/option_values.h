// Every option value checked by its kind (ValueKind, node_options.h) before
// the node creates or writes anything, so that no value is read one way by
// the operator and another by the node. One check a kind:
//
//   InputFile        read whole and parsed, every line; the first line that
//                    does not read is refused with the file, its number and
//                    the form a line takes:
//                      --keys-file keys:3: not a usable Ed25519 public key; a
//                      line is `<hex>` or `<name> <hex>` (64 hex digits)
//   WrittenFile,     compared, once every path is resolved, with every file
//   ReadWrittenFile  the node keeps or runs (option_paths.h):
//                      --ssh-authorized-keys keys: the same file as --keys-file
//                      keys; the node writes it, so give it a file of its own
//                    A ReadWrittenFile that exists is also read whole as the
//                    node reads it back (the accounts file, the newcomer
//                    audit, the adjudication files); the first line that does
//                    not read is refused as an InputFile's is
//   Directory        a directory the node can write in, or missing (it is
//                    made when first needed) below a directory the node can
//                    write in (--queue-tree)
//   Program          an absolute path of an executable regular file (--ssh-shim,
//                    and orvel-ssh beside this program when --ssh-authorized-keys
//                    names none)
//   RepositoryName   owner/name.git, as the pages and the repository list
//                    serve it (--create)
//   SiteRepository   owner/name, as the pages address it (--site-repo)
//   Address          a numeric address; without TLS a loopback one (a host
//                    name is resolved only for a TLS listener)
//   Number           read where the settings are settled (node_options.h)
//
// The files' existence and permissions are checked first (option_files.h).
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/file_system.h"
#include "common/result.h"
#include "node/governance/operator_files.h"
#include "node/startup/node_options.h"

namespace orvel {

// The repository root as given: an existing root must be a directory; a
// missing one is created at start, so a part of its path must not be a file.
Status<std::string> check_root_value(const std::string& root);

// Every value by its kind, as above, in the order of the option table; the
// first refusal. `tls` is whether the node listens with TLS.
Status<std::string> check_option_values(OptionArgs options, bool tls, FileSystem& fs = real_file_system());

// The InputFile check of one file: read whole and parsed as the option's
// grammar says (the file's existence is checked before).
Status<std::string> check_input_file(std::string_view option, const std::string& path,
                                     FileSystem& fs = real_file_system());

// How a reload of an InputFile names a fault: as the start would refuse the
// file now (option, file, line and form), else the reader's own `error`.
std::function<std::string(std::string)> input_file_fault_namer(std::string option, std::string path);

// The repository-name rule of the pages and the repository list, which
// --create obeys: nothing when the node serves `name`, else why not.
std::optional<std::string> served_repository_fault(std::string_view name);

// The host of a URL for the --bind value: an IPv6 address in brackets.
std::string url_host(std::string_view bind);

// The program named in the forced commands: the --ssh-shim value, else
// orvel-ssh in the directory of the running executable.
Result<std::string, std::string> ssh_shim_program(OptionArgs options);

// The first line of `text` that a line-by-line grammar refuses: the smallest
// prefix of whole lines that `parse` refuses ends at it (a refusal of a
// prefix is a refusal of the whole). `parse` gives the refusal's text.
std::optional<LineFault> first_refused_line(
    std::string_view text, const std::function<std::optional<std::string>(std::string_view)>& parse);

}  // namespace orvel
