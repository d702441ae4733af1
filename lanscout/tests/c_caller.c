/* The public header as a C program sees it: it compiles as C and the exports link and answer. */
#include "lanscout/lanscout.h"

#include <stdio.h>

int main(void) {
    int32_t slot = 5;
    int failures = 0;
    failures += Ether_SetTimeout(3000) != 0;
    failures += Ether_DisConnectPort(-1) != 1;
    failures += Ether_ConnectPort("no address", &slot) != 1 || slot != -1;
    failures += Ether_NetFind_Start(-1, (const unsigned char*)"\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff") != 1;
    if (failures != 0) {
        printf("%d calls gave an unexpected result\n", failures);
        return 1;
    }
    return 0;
}
