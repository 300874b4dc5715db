// Allowed: a layer may include base.
#include "base/error.h"
