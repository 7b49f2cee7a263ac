// Placeholder until the kernel lands.
#include "host/kernel.h"
