// The file layer of the native modules, one job per header:
//   sysio.hpp        system calls that a signal can interrupt (reads, writes,
//                    opens, flushes), modelled on CPython's _Py_read/_Py_write
//   copy.hpp         the streaming copy between descriptors, and write-back
//   replace.hpp      the one way a file is replaced (NewFile, commit)
//   destination.hpp  open(path, "wb") made atomic: where a save goes
// A module includes the ones it uses, or this file for all of them.
#pragma once

#include "copy.hpp"
#include "destination.hpp"
#include "replace.hpp"
#include "sysio.hpp"
