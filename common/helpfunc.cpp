#include "helpfunc.h"

#include <ctype.h>
#include <stdio.h>
#include <string.h>

namespace {

// Characters go to the case mapping as signed char values, as the programs
// always did; in the C locale everything but a-z / A-Z comes back unchanged.
int fold_upper(char c) {
    int v = static_cast<signed char>(c);
    return (v >= 'a' && v <= 'z') ? v - 'a' + 'A' : v;
}

int fold_lower(char c) {
    int v = static_cast<signed char>(c);
    return (v >= 'A' && v <= 'Z') ? v - 'A' + 'a' : v;
}

int compare_folded(char a, char b) {
    int fa = fold_upper(a), fb = fold_upper(b);
    if (fa < fb) return -1;
    if (fa > fb) return 1;
    return 0;
}

}  // namespace

int stricmp(const char *a, const char *b) {
    size_t n = strlen(a);
    for (size_t i = 0; i < n; i++) {
        int r = compare_folded(a[i], b[i]);
        if (r != 0) return r;
        // a[i] is never NUL here, so the loop stops at b's NUL at the latest.
    }
    return 0;
}

int strnicmp(const char *a, const char *b, unsigned n) {
    for (unsigned i = 0; i < n; i++) {
        int r = compare_folded(a[i], b[i]);
        if (r != 0) return r;
        if (a[i] == '\0') return 0;  // both end here
    }
    return 0;
}

int memicmp(const void *a, const void *b, int n) {
    const char *pa = static_cast<const char *>(a);
    const char *pb = static_cast<const char *>(b);
    for (int i = 0; i < n; i++) {
        int r = compare_folded(pa[i], pb[i]);
        if (r != 0) return r;
    }
    return 0;
}

void strupr(char *s) {
    for (; *s; s++)
        *s = static_cast<char>(fold_upper(*s));
}

void strlwr(char *s) {
    for (; *s; s++)
        *s = static_cast<char>(fold_lower(*s));
}

void strip_crlf(char *s) {
    size_t n = strlen(s);
    while (n > 0 && (s[n - 1] == '\r' || s[n - 1] == '\n'))
        s[--n] = '\0';
}

const char *strcpyt(char *dst, const char *src, char t) {
    while (*src != '\0' && *src != t)
        *dst++ = *src++;
    *dst = '\0';
    return src;
}

const char *strcatt(char *dst, const char *src, char t) {
    return strcpyt(dst + strlen(dst), src, t);
}

void append_trailing_slash(char *s) {
    size_t n = strlen(s);
    if (n > 0 && s[n - 1] != '/') {
        s[n] = '/';
        s[n + 1] = '\0';
    }
}

int join_path(char *path, size_t size, const char *dir, const char *name) {
    int n = snprintf(path, size, "%s%s", dir, name);
    return n >= 0 && static_cast<size_t>(n) < size;
}

char *strcpymax(char *dst, const char *src, int size) {
    if (size <= 0) return dst;
    size_t cap = static_cast<size_t>(size) - 1;
    size_t n = strnlen(src, cap);
    memcpy(dst, src, n);
    dst[n] = '\0';
    return dst;
}

void clrscr(void) {}

void gotoxy(int, int) {}

int getch(void) {
    return getchar();
}
