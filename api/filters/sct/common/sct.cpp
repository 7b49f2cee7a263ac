// Placeholder until the filter lands.
#include "host/filter.h"
