// The queue channel's own helpers, shared by its two files.
#pragma once
#include "rodora32.h"
#include <cstdint>

// One blocking read of the head element: the host's result code, and on
// success the request word, length and data address of the element.
uint16_t ipcqueue_read(ipcqueue *q, uint16_t *request, uint16_t *length, uint32_t *address);
// A non-waiting peek at the head; the host's result code, values dropped.
uint16_t ipcqueue_peek(ipcqueue *q);
