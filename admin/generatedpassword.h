#pragma once
// A random initial password made by the tool itself, for an account whose
// first sign-in is to be handed over in one step (the run command's
// demonstration account): it is shown once and never passes through an
// argument or a file.
#include "passwordinput.h"

// Groups of random lower-case letters and digits, without the ones easily
// taken for one another (0 o 1 l i), joined by '-': at least four groups,
// and as many more as minLength asks for. It passes the rules a user's own
// new password must pass (passwordquality.h) for user.
Secret GeneratePassword(const QString& user, int minLength);
