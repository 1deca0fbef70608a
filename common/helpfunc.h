// String helpers shared by the three programs. All work on caller-owned,
// NUL-terminated buffers; none allocates or keeps state.
#ifndef VELTO_HELPFUNC_H
#define VELTO_HELPFUNC_H

#include <stddef.h>

// Case-insensitive compare over the length of a only: 0 when a is a
// case-insensitive prefix of b (or empty). Bytes 0x80-0xFF fold as signed
// values and so order below NUL. Returns -1, 0 or 1.
int stricmp(const char *a, const char *b);

// Case-insensitive compare of at most n positions; stops with 0 where both
// strings end together. Returns -1, 0 or 1.
int strnicmp(const char *a, const char *b, unsigned n);

// Case-insensitive compare of exactly n bytes (NUL is an ordinary byte);
// n <= 0 gives 0. Returns -1, 0 or 1.
int memicmp(const void *a, const void *b, int n);

// Upper-case / lower-case s in place (ASCII letters only).
void strupr(char *s);
void strlwr(char *s);

// Remove every trailing CR and LF from s.
void strip_crlf(char *s);

// Copy src to dst up to its NUL or the first t (not copied); dst is
// NUL-terminated and must have room for all of src. Returns the position in
// src where copying stopped.
const char *strcpyt(char *dst, const char *src, char t);

// As strcpyt, appending to the string in dst.
const char *strcatt(char *dst, const char *src, char t);

// Append "/" to a non-empty s not already ending in one; s needs room for it.
void append_trailing_slash(char *s);

// dir and then name, as they are, into path (size bytes): no separator is
// added. Returns 1, or 0 when the whole does not fit (path holds a cut copy).
int join_path(char *path, size_t size, const char *dir, const char *name);

// Copy at most size-1 characters of src and terminate; size <= 0 writes
// nothing. Returns dst.
char *strcpymax(char *dst, const char *src, int size);

// Console entry points: clrscr and gotoxy do nothing here; getch reads one
// character of buffered standard input (0-255) or returns EOF.
void clrscr(void);
void gotoxy(int x, int y);
int getch(void);

#endif
