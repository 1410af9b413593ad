// Named system semaphores ("\SEM\..."): one shared object per name that
// lives while a live process holds it. Creating a name that a live process
// holds fails (HERR_ALREADY_EXISTS); one left only by ended processes is
// reclaimed and created afresh. Opening finds a live one (HERR_SEM_NOT_FOUND
// otherwise). No service here sets, clears or waits on a semaphore: the
// queue channel only creates, opens, passes and closes them.
#include "host/services.h"
#include "host/admin.h"
#include "host/process/process.h"
#include "frame/host.h"
#include <new>

namespace {
constexpr uint16_t SEM_VERSION = 2;

struct sem_hdr {
    host_objhdr obj;
    uint32_t creator;                    // token of the creating process
    uint16_t shared;                     // 1: any process may change it (non-exclusive)
    uint16_t pad;
};

struct shandle {
    host_obj obj = {-1, nullptr, 0, ""};
};

// A forked child lets go of the inherited hold (our copy of the descriptor).
void drop_in_child(void *obj)
{
    auto *sh = (shandle *)obj;
    host_obj_close(&sh->obj);
    delete sh;
}
struct sem_args {
    uint32_t creator;
    uint16_t shared;
};

void init(void *base, void *arg)
{
    auto *s = (sem_hdr *)base;
    auto *a = (const sem_args *)arg;
    s->creator = a->creator;
    s->shared = a->shared;
}

template <class F>
uint16_t new_handle(const char *name, uint32_t *hsem, uint16_t missing, F make)
{
    char norm[HOST_NAMELEN];
    uint16_t rc = host_name_norm(name, "\\SEM\\", norm);
    if (rc)
        return rc == HERR_FILE_NOT_FOUND ? missing : rc;
    if ((rc = host_attach()))
        return rc;
    auto *sh = new (std::nothrow) shandle();
    if (!sh)
        return HERR_NO_MEMORY;
    uint16_t h;
    if ((rc = host_handle_new(HOST_H_SEM, sh, &h)))
        goto fail;
    if (!(rc = host_nslock_take()))
        rc = make(norm, &sh->obj);
    host_nslock_release();
    if (rc) {
        host_handle_free(h);
        goto fail;
    }
    *hsem = h;
    return HERR_OK;
fail:
    delete sh;
    return rc;
}
} // namespace

void host_sem_forget(void)
{
    host_handle_drop(HOST_H_SEM, drop_in_child);
}

uint16_t host_DosCreateSem(uint16_t noexcl, uint32_t *hsem, const char *name)
{
    return new_handle(name, hsem, HERR_INVALID_NAME, [&](const char *norm, host_obj *o) {
        sem_args a = {host_self_token(), (uint16_t)(noexcl ? 1 : 0)};
        return host_obj_create(HOST_KIND_SEM, SEM_VERSION, norm, sizeof(sem_hdr), init, &a, o);
    });
}

uint16_t host_DosOpenSem(uint32_t *hsem, const char *name)
{
    return new_handle(name, hsem, HERR_SEM_NOT_FOUND, [&](const char *norm, host_obj *o) {
        uint16_t rc = host_obj_open(HOST_KIND_SEM, SEM_VERSION, norm, o);
        return rc == HERR_FILE_NOT_FOUND ? HERR_SEM_NOT_FOUND : rc;
    });
}

uint16_t host_DosCloseSem(uint32_t hsem)
{
    if (hsem == 0 || hsem > 0xFFFF)
        return HERR_INVALID_HANDLE;
    auto *sh = (shandle *)host_handle_obj((uint16_t)hsem, HOST_H_SEM);
    if (!sh)
        return HERR_INVALID_HANDLE;
    host_handle_free((uint16_t)hsem);
    if (host_nslock_take() == HERR_OK)
        host_obj_release(&sh->obj);
    else
        host_obj_close(&sh->obj);       // without the lock the name is not ours to judge
    host_nslock_release();
    delete sh;
    return HERR_OK;
}
