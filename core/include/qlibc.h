/* The core library: include this to get every public declaration. */
#ifndef QLIBC_H
#define QLIBC_H

#include "qlibc/db.h"
#include "qlibc/error.h"
#include "qlibc/file_kv.h"
#include "qlibc/file_line.h"
#include "qlibc/file_lock.h"
#include "qlibc/file_section.h"
#include "qlibc/file_util.h"
#include "qlibc/info.h"
#include "qlibc/log.h"
#include "qlibc/multi.h"
#include "qlibc/proc.h"
#include "qlibc/szlist.h"

#endif
