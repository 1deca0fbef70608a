// veltoumc: the result codes of a download and their texts, and the cause of
// a failure, kept in a record the caller gives. The floor of the HTTP
// client: it uses the C library only.
#ifndef VELTO_VELTOUMC_DOWNLOAD_RESULT_H
#define VELTO_VELTOUMC_DOWNLOAD_RESULT_H

// Result codes of the download operations; each indexes dlu_result_txt.
enum {
    kDownloadOk = 0,
    kDownloadReserved = 1,
    kDownloadNoSocket = 2,
    kDownloadHostNotFound = 3,
    kDownloadCannotConnect = 4,
    kDownloadBadReply = 5,
    kDownloadError = 6,
    kDownloadNotFound = 7,
    kDownloadAuthFailed = 8,
    kDownloadServerError = 9,
    kDownloadMalformedUrl = 10,
    kDownloadTlsFailed = 11,      // no TLS session could be set up
    kDownloadCertUntrusted = 12,  // the server's certificate chain is not trusted
    kDownloadCertWrongHost = 13,  // the certificate is valid, but for another host
    kDownloadResults = 14
};

// The texts of the result codes, indexed by the code.
extern const char *const dlu_result_txt[kDownloadResults];

// The text of result code r; a code outside the table reads as
// "error downloading".
const char *download_result_text(int r);

// Why one download failed, as far as the client could tell: the result's
// text followed by ": " and the cause (the host not found, the refused
// redirect, the certificate's fault, ...), for the result it was named for.
struct t_dl_cause {
    int result;  // the code the text belongs to, -1 when none
    char text[768];
    char transient;  // the server broke off or could not be reached: a later try may pass
};

// Empty cause (a new download begins); a null cause is passed over.
void cause_clear(t_dl_cause *cause);

// Note in cause (may be null) that the failure may pass when the download is
// tried again: the connection broke off, was cut short or timed out.
void cause_mark_transient(t_dl_cause *cause);

// Whether failure r, its cause in cause (may be null), may pass when the
// download is tried again: the host could not be connected to, the server
// answered 5xx, or the client marked the cause transient. Returns 1 or 0.
int download_transient(int r, const t_dl_cause *cause);

// Name in cause the cause of failure r, printf style, with r's text put in
// front (the cause is cut to 511 characters); a null cause keeps nothing.
void cause_set(t_dl_cause *cause, int r, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));

// As cause_set, but the formatted text follows r's text directly, bringing
// its own separator (" 'host:80': Connection refused").
void cause_set_after(t_dl_cause *cause, int r, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));

// Whether cause (may be null) names a cause for result r. Returns 1 or 0.
int cause_named(const t_dl_cause *cause, int r);

// The text to show for result r: the text of cause when it was named for
// r, else download_result_text(r). cause may be null.
const char *failure_text(const t_dl_cause *cause, int r);

#endif
