/* The core library: include this to get every public declaration. */
#ifndef QLIBC_H
#define QLIBC_H

#include "qlibc/error.h"
#include "qlibc/log.h"
#include "qlibc/szlist.h"
#include "qlibc/file_kv.h"

#endif
