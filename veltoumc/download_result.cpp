// The result texts of the download client, and the failure cause a caller
// receives with a result.
#include "download_result.h"

#include <stdarg.h>
#include <stdio.h>

const char *const dlu_result_txt[kDownloadResults] = {
    "ok",
    "reserved",
    "cannot create socket",
    "host not found",
    "cannot connect to host",
    "unrecognized reply from server",
    "error downloading",
    "object not found",
    "authorization failed",
    "server error",
    "malformed url",
    "TLS connection failed",
    "certificate not trusted",
    "certificate does not match host",
};

const char *download_result_text(int r) {
    return dlu_result_txt[r >= 0 && r < kDownloadResults ? r : kDownloadError];
}

void cause_clear(t_dl_cause *cause) {
    if (!cause) return;
    cause->text[0] = 0;
    cause->result = -1;
    cause->transient = 0;
}

void cause_mark_transient(t_dl_cause *cause) {
    if (cause) cause->transient = 1;
}

int download_transient(int r, const t_dl_cause *cause) {
    if (r == kDownloadCannotConnect || r == kDownloadServerError) return 1;
    if (r != kDownloadBadReply && r != kDownloadError) return 0;
    return cause && cause->transient;
}

namespace {

// r's text, then separator and the cause formatted from fmt and ap.
void set_text(t_dl_cause *cause, int r, const char *separator, const char *fmt, va_list ap) {
    char what[512];
    vsnprintf(what, sizeof what, fmt, ap);
    snprintf(cause->text, sizeof cause->text, "%s%s%s", download_result_text(r), separator, what);
    cause->result = r;
}

}  // namespace

void cause_set(t_dl_cause *cause, int r, const char *fmt, ...) {
    if (!cause) return;
    va_list ap;
    va_start(ap, fmt);
    set_text(cause, r, ": ", fmt, ap);
    va_end(ap);
}

void cause_set_after(t_dl_cause *cause, int r, const char *fmt, ...) {
    if (!cause) return;
    va_list ap;
    va_start(ap, fmt);
    set_text(cause, r, "", fmt, ap);
    va_end(ap);
}

int cause_named(const t_dl_cause *cause, int r) {
    return cause && cause->text[0] && cause->result == r;
}

const char *failure_text(const t_dl_cause *cause, int r) {
    return cause_named(cause, r) ? cause->text : download_result_text(r);
}
