// Per-process module data. Every process has its own copy.
#include "frame/frame.h"

unsigned char pipebuf[FRAME_BUFSIZE];
unsigned char sysbuf[FRAME_BUFSIZE];
const char digits[37] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";
