// Stand-ins until the mirror scan and the update run land; replaced, not kept.
#include <stdio.h>

#include "veltoupd.h"

int ShowInfo(void) {
    printf("Installed database %s, build %u, environment %u.%03u\r\n", act_ver.version,
           act_ver.build, act_ver.app_build / 1000, act_ver.app_build % 1000);
    return 1;
}
