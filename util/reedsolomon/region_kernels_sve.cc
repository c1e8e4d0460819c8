#include "util/reedsolomon/region_kernels.h"
