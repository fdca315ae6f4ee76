// The accounts store as the front door sees it: AccountService lives with the
// accounts subsystem, which implements it.
#pragma once

#include "node/accounts/account_service.h"
