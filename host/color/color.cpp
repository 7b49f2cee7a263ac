// Placeholder until the colour library lands.
#include "host/color.h"
