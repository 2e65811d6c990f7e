#pragma once
// Sign-in codes, the token key and session tokens, for the callers that use them together.
#include "auth/code.h"
#include "auth/token.h"
#include "auth/token_key.h"
