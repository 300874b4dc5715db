// A layer that reaches up into the core: check_includes.sh must report it.
#include "core/records.h"
