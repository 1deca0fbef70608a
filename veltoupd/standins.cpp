// Stand-in until the update run lands; replaced, not kept.
#include "veltoupd.h"

int UpdateIt(int *touched) {
    return 1;
}
