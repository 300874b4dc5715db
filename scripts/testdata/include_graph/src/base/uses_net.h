// Base reaching into a subsystem: check_includes.sh must report it.
#include "base/error.h"
  #  include "net/http.h"
