// What a forked child forgets: each kind registers its reset here.
#include "host/core/core.h"
#include <pthread.h>

void host_atfork_child(void (*fn)(void))
{
    pthread_atfork(nullptr, nullptr, fn);
}
