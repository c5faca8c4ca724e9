// SPDX-License-Identifier: MIT
// Names that stand for one of the process's own descriptors: /dev/stdin, /dev/stdout,
// /dev/stderr, /dev/fd/N, /proc/self/fd/N, /proc/thread-self/fd/N, and any name that leads to
// one of /proc's descriptor links as its last step (a symlink to /dev/fd/5, /dev/./stdout).
// Other links of /proc (/proc/self/cwd/x, /proc/self/root/x) lead to a directory in which the
// rest of the name is an ordinary name.
#pragma once

// The descriptor that name spells out, however many slashes stand between the parts; -1 for
// any other name. Needs no file system, so it can be asked before any file is opened.
int descriptor_named(const char* name);

// The descriptor that name leads to through /proc's descriptor links, as the kernel resolves
// it; -1 for a name that leads to no descriptor link last (or to nothing).
int descriptor_behind(const char* name);
