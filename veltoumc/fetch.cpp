// Package download into the mirror: the index variables, URL splitting, the
// two download phases, moving files into the mirror, and the listings of
// the query and check modes.
#include "fetch.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <new>

#include "atomicfile.h"
#include "download_result.h"
#include "fileutil.h"
#include "helpfunc.h"
#include "hostport.h"
#include "http.h"
#include "index.h"
#include "inventory.h"
#include "messages.h"
#include "partial.h"
#include "retry.h"
#include "settings.h"
#include "texts.h"
#include "tmpfiles.h"

namespace {

const char kHttp[] = "http://";
const size_t kHttpLen = sizeof kHttp - 1;
const char kHttps[] = "https://";
const size_t kHttpsLen = sizeof kHttps - 1;
const char kVarDisk[] = "%CurrentDisk%";
const char kVarPath[] = "%CurrentPath%";
const unsigned kVarLen = sizeof kVarDisk - 1;
static_assert(sizeof kVarPath == sizeof kVarDisk, "both variables have one length");
const mode_t kFileMode = 0644;

// Append len bytes of s to dst at *pos (dst_size bytes). Returns false when
// they do not fit (dst then ends cut).
bool append(char *dst, size_t dst_size, size_t *pos, const char *s, size_t len) {
    bool fits = *pos + len < dst_size;
    if (!fits) len = dst_size - 1 - *pos;
    memcpy(dst + *pos, s, len);
    *pos += len;
    dst[*pos] = '\0';
    return fits;
}

// Copy text into a kUrlPartSize buffer. Returns false when it does not fit.
bool copy_part(char *dst, const char *src, size_t len) {
    if (len >= kUrlPartSize) return false;
    memcpy(dst, src, len);
    dst[len] = '\0';
    return true;
}

// The length of url's "http://" or "https://" (exact case), or 0.
size_t scheme_length(const char *url) {
    if (strncmp(url, kHttp, kHttpLen) == 0) return kHttpLen;
    if (strncmp(url, kHttps, kHttpsLen) == 0) return kHttpsLen;
    return 0;
}

// The server setting after its optional "http://" or "https://".
const char *skip_http(const char *url) {
    return url + scheme_length(url);
}

// Does "scheme://" stand before the first "/" of text?
bool names_other_scheme(const char *text) {
    const char *sep = strstr(text, "://");
    return sep && sep > text && memchr(text, '/', static_cast<size_t>(sep - text)) == nullptr;
}

// Are host (of a URL with scheme) and the server setting one server: the
// same scheme, name (any case) and port? Only that server is given the
// credentials.
bool same_server(const t_setup *settings, int scheme, const char *host) {
    if (scheme != settings->server_scheme) return false;
    const char *port = scheme == kSchemeHttps ? "443" : "80";
    char a[kUrlPartSize], ap[8], b[1024], bp[8];
    if (split_host_port(host, port, a, sizeof a, ap, sizeof ap) != kHostOk ||
        split_host_port(settings->server, port, b, sizeof b, bp, sizeof bp) != kHostOk)
        return false;
    return strcasecmp(a, b) == 0 && strcmp(ap, bp) == 0;
}

// When the server host refused (r) a request that the run's credentials
// were kept from (user empty though the run has one), say so in cause: the
// refusal is no verdict on the credentials.
void note_withheld_credentials(const t_setup *settings, const char *user, const char *host, int r,
                               t_dl_cause *cause) {
    if (r != kDownloadAuthFailed || user[0] || !settings->login.user[0]) return;
    if (cause_named(cause, r)) return;
    cause_set(cause, r, "'%s' asks for credentials, which go only to the server '%s'", host,
              settings->server);
}

// A file name taken from a URL may be used inside the mirror only when it
// names a plain file there.
bool plain_name(const char *name) {
    return name[0] != '\0' && strcmp(name, ".") != 0 && strcmp(name, "..") != 0;
}

// Print the closing word of a download line for result r: its text alone,
// as scripts read it; the cause goes to standard error.
void finish_download_line(int r) {
    if (r == kDownloadOk)
        print_message(TXT_DOWNLOAD_OK);
    else
        print_message(TXT_DOWNLOAD_FAILED, download_result_text(r));
}

// A downloaded file goes into the mirror only as an intact package: header
// marker, data marker and a payload matching its CRC. Returns 0 when it is
// one (its header then in *header), -1 when it is not, kNupUnreadable
// (errno set) when it cannot be read.
int check_download(const char *path, t_nup *header) {
    int r = prs_extract_nup_info(path, header);
    if (r == kNupUnreadable) return r;
    return r == 0 && !header->invalid ? 0 : -1;
}

// Packages refused by the server for their credentials: told once for all,
// after the downloads, instead of once per package.
struct t_auth_failures {
    char names[1024];
    int count;
};
t_auth_failures auth_failures;

// Report the failed download of record with result r: one line on standard
// error with the result's text and its cause; a refusal of the run's
// credentials by the server (an authorization failure the client named no
// other cause for) is only noted.
void report_download_failure(const t_nup *record, int r, const t_dl_cause *cause) {
    if (r != kDownloadAuthFailed || cause_named(cause, r)) {
        print_error(kLevelError, TXT_CANNOT_DOWNLOAD, record->type, failure_text(cause, r));
        return;
    }
    size_t used = strlen(auth_failures.names);
    snprintf(auth_failures.names + used, sizeof auth_failures.names - used, "%s'%s'",
             used ? ", " : "", record->type);
    auth_failures.count++;
}

// The files of one package fetched in phase 1: the package, in a temporary
// file of the run or, with --resume, in the partial download kept in the
// mirror, and with package_keys its signature (empty when there is none);
// the build and base module build its own header gives; whether phase 2
// moved it in.
struct t_fetched {
    char name[kTmpPathSize];     // the run's temporary name for it, its signature's beside it
    char tmp[kPartialPathSize];  // the package's file
    char sig[kTmpPathSize + 8];
    bool resumable;  // tmp is partial.data, kept when the download breaks
    t_partial partial;
    char url[kUrlSize];  // the URL expanded, as the partial download's info names it
    int32_t build;
    int32_t req_mod;
    bool moved;
};

// The file name of a server record's URL, or empty.
void url_file_name(const t_setup *settings, const t_nup *record, char *file) {
    char server[kUrlPartSize], path[kUrlPartSize];
    file[0] = '\0';
    parse_url(settings, record->file, server, path, file);
}

// A package and its signature are fetched as one pair: a signature that does
// not match the package just fetched is most often that of a release
// published between the two requests, so both are fetched again, a few
// times within the deadline, whatever --retry says. The same pauses (1 s,
// then doubling) come before every further try.
const int kPairRetries = 2;
const int kFirstPauseMs = 1000;

// fetch_signature's result when the signature could not be fetched.
const int kSigNotFetched = -1;

// Fetch record's signature, URL + ".minisig", by the package's own rules
// into a temporary file named after out->name, and check the downloaded
// package against it. Returns kSigOk with the signature's file in out->sig;
// else the kSig* reason the package is not signed by it, or kSigNotFetched
// with the download's result in *fetched and its cause in cause, and no
// signature file is left. A check that was made leaves its verdict, key ids
// included, in *checked.
int fetch_signature(const t_setup *settings, const t_nup *record, t_fetched *out, int *fetched,
                    t_dl_cause *cause, t_sig_verdict *checked) {
    char url[kUrlSize], name[sizeof out->sig];
    out->sig[0] = '\0';
    int r = kDownloadMalformedUrl;
    cause_clear(cause);
    if (sig_file_name(record->file, url, sizeof url) &&
        sig_file_name(out->name, name, sizeof name)) {
        UniqueFd fd(create_tmp_file(name, out->sig, sizeof out->sig));
        if (fd.valid()) {
            fd.reset();
            // No progress of its own: the line shows the package's download.
            int was_quiet = set_quiet(1);
            r = download_nup(settings, url, out->sig, record->file_auth, nullptr, cause);
            set_quiet(was_quiet);
        } else {
            out->sig[0] = '\0';
            r = kDownloadError;
        }
    }
    *fetched = r;
    int verdict = kSigNotFetched;
    if (r == kDownloadOk) {
        *checked = check_package_signature(out->tmp, out->sig);
        verdict = checked->result;
    }
    if (verdict == kSigOk) return verdict;
    if (out->sig[0]) tmp_remove(out->sig);
    out->sig[0] = '\0';
    return verdict;
}

// What one try of a package, and with package_keys its signature, gave.
struct t_try {
    int result;       // the download's result; kDownloadError when not an intact package
    int fetched;      // the package download's own result
    int check;        // check_download's result, 0 when not checked
    int check_errno;  // errno of a check_download that could not read the file
    int verdict;      // fetch_signature's result, kSigOk without keys
    int sig_fetched;  // the signature download's result
    t_sig_verdict sig_check;  // the check of the package against its signature, key ids included
    t_dl_cause cause, sig_cause;
};

// Make sure out's temporary file exists before a try: a failed download
// removed it, and it is made anew, exclusively, rather than by its name.
// Returns false (reported) when it cannot be made.
bool renew_tmp(t_fetched *out) {
    if (access(out->tmp, F_OK) == 0) return true;
    tmp_untrack(out->tmp);
    UniqueFd fd(create_tmp_file(out->name, out->tmp, sizeof out->tmp));
    if (fd.valid()) return true;
    print_error(kLevelError, TXT_CANNOT_CREATE_TMP, out->name, strerror(errno));
    return false;
}

// Tell what a try of record did with the bytes kept from before.
void report_resume(const t_nup *record, const char *file, const t_resume *resume, long long had) {
    if (resume->resumed > 0)
        print_error(kLevelNote, TXT_RESUMED, record->type, file, resume->resumed, resume->whole);
    else if (resume->restarted[0])
        print_error(kLevelNote, TXT_NOT_RESUMED, record->type, file, had, resume->restarted);
}

// Download record into out->tmp and check it is an intact package (its
// header then in *header), continuing with resume (may be null) what the
// partial download holds. A resumed file that is not intact is the
// resume's fault: it is dropped and fetched whole at once.
void download_checked(const t_setup *settings, const t_nup *record, t_fetched *out,
                      t_resume *resume, t_nup *header, t_try *t) {
    char file[kUrlPartSize];
    url_file_name(settings, record, file);
    for (int whole_again = 0;; whole_again++) {
        long long had = resume ? resume->have : 0;
        if (resume) partial_forget(&out->partial);
        // The package is checked as it comes, so that the check below need
        // not read it back (it does without the memory for that, or when the
        // download continued bytes kept from before).
        std::unique_ptr<t_receive_check> received(new (std::nothrow) t_receive_check);
        if (received) receive_check_begin(received.get());
        t->result = t->fetched =
            download_nup(settings, record->file, out->tmp, record->file_auth, resume, &t->cause,
                         received ? &received->watch : nullptr);
        if (received && t->result == kDownloadOk) receive_check_end(received.get(), out->tmp);
        if (resume) report_resume(record, file, resume, had);
        t->check = t->result == kDownloadOk ? check_download(out->tmp, header) : 0;
        t->check_errno = errno;
        if (t->check == 0 || !resume || resume->resumed == 0 || whole_again) break;
        print_error(kLevelNote, TXT_RESUMED_NOT_INTACT, record->type, file);
        resume->have = 0;
        resume->validator[0] = '\0';
    }
    if (t->check != 0) t->result = kDownloadError;
}

// Fetch record into out->tmp, check it, and with package_keys fetch its
// signature and check the package against it. Returns false when the
// temporary file could not be made (reported).
bool try_package(const t_setup *settings, const t_nup *record, t_fetched *out, t_resume *resume,
                 t_try *t) {
    if (out->resumable ? partial_open(&out->partial) != 0 : !renew_tmp(out)) {
        if (out->resumable)
            print_error(kLevelError, TXT_CANNOT_CREATE_TMP, out->tmp, strerror(errno));
        return false;
    }
    t_nup header;
    download_checked(settings, record, out, resume, &header, t);
    t->verdict = kSigOk;
    if (t->result == kDownloadOk && package_keys)
        t->verdict = fetch_signature(settings, record, out, &t->sig_fetched, &t->sig_cause,
                                     &t->sig_check);
    if (t->result == kDownloadOk) {
        out->build = header.build;
        out->req_mod = header.req_mod;
    }
    return true;
}

// Finish the download line of a try of record into out and report what
// kept the package out.
void report_try(const t_setup *settings, const t_nup *record, const t_fetched *out,
                const t_try *t) {
    char file[kUrlPartSize];
    url_file_name(settings, record, file);
    if (t->verdict == kSigNotFetched) {
        finish_download_line(t->sig_fetched);
        print_error(kLevelWarning, TXT_SIGNATURE_NOT_FETCHED, record->type, file,
                    failure_text(&t->sig_cause, t->sig_fetched));
        return;
    }
    if (t->verdict != kSigOk) {
        char why[kSigVerdictTextSize];
        sig_verdict_text(&t->sig_check, why, sizeof why);
        print_message(TXT_DOWNLOAD_FAILED, sig_result_txt(t->verdict));
        print_error(kLevelWarning, TXT_NOT_SIGNED, record->type, file, why);
        return;
    }
    finish_download_line(t->result);
    if (t->check == kNupUnreadable)
        print_error(kLevelError, TXT_CANNOT_READ, out->tmp, strerror(t->check_errno));
    else if (t->check != 0)
        print_error(kLevelWarning, TXT_NOT_INTACT, record->type);
    else if (t->fetched != kDownloadOk)
        report_download_failure(record, t->fetched, &t->cause);
}

// Whether the try failed in a way that may pass: the package's download or
// its signature's was cut short, refused a connection or met a 5xx.
bool try_transient(const t_try *t) {
    if (t->result != kDownloadOk) return download_transient(t->fetched, &t->cause);
    return t->verdict == kSigNotFetched && download_transient(t->sig_fetched, &t->sig_cause);
}

// The further tries the failure of t allows in all: a signature that does
// not match its fresh package at least kPairRetries, a failure that may
// pass --retry, any other none.
int retries_allowed(const t_setup *settings, const t_try *t) {
    if (t->result == kDownloadOk && t->verdict == kSigMismatch)
        return settings->retries > kPairRetries ? settings->retries : kPairRetries;
    return try_transient(t) ? settings->retries : 0;
}

// With --resume, a package fetched by GET goes into its partial download in
// the mirror dir, continuing what an earlier try kept there; resume then
// holds what to ask for. Returns false when the package is fetched into a
// temporary file of the run instead.
bool begin_partial(const t_setup *settings, const t_nup *record, const char *dir, t_fetched *out,
                   t_resume *resume) {
    out->resumable = false;
    char file[kUrlPartSize];
    url_file_name(settings, record, file);
    if (!settings->resume || record->file_auth == 1 || record->filesize <= 0 || !plain_name(file) ||
        !partial_names(dir, file, &out->partial) ||
        replace_variables(settings, record->file, out->url, sizeof out->url) != 0)
        return false;
    memset(resume, 0, sizeof *resume);
    if (partial_load(&out->partial, out->url, record->filesize, resume) != 0) return false;
    strcpymax(out->tmp, out->partial.data, sizeof out->tmp);
    out->resumable = true;
    return true;
}

// Phase 1 for one package, after its download line was begun: fetch record
// into a new temporary file named after name (with --resume into its partial
// download in dir), and with package_keys its signature, trying again while
// the failure may pass and tries are left; on success the files' names are
// left in out and downloaded is set. A download that broke off keeps its
// partial download for the next run. Returns 1 when the package stays out,
// else 0.
int fetch_one(const t_setup *settings, t_nup *record, const char *name, const char *dir,
              t_fetched *out) {
    record->downloaded = 0;
    out->sig[0] = '\0';
    out->moved = false;
    strcpymax(out->name, name, sizeof out->name);
    t_resume resume;
    t_resume *partial = begin_partial(settings, record, dir, out, &resume) ? &resume : nullptr;
    if (!partial) out->tmp[0] = '\0';
    t_retry retry = retry_start(settings->net.timeouts.deadline_ms, kFirstPauseMs);
    t_try t;
    for (;;) {
        if (!try_package(settings, record, out, partial, &t)) {
            finish_download_line(kDownloadError);
            out->tmp[0] = '\0';
            return 1;
        }
        int pause = retry_next_pause(&retry, retries_allowed(settings, &t));
        if (pause < 0) break;
        if (t.verdict != kSigMismatch)
            print_error(kLevelWarning, TXT_RETRYING, record->type,
                        t.result != kDownloadOk ? failure_text(&t.cause, t.fetched)
                                                : failure_text(&t.sig_cause, t.sig_fetched),
                        (pause + 999) / 1000);
        if (partial && t.verdict == kSigMismatch) {
            resume.have = 0;  // the pair is fetched whole again
        } else if (partial) {
            // What the try left is asked for no more, and kept should the
            // run end during the pause.
            partial_continue(&resume);
            partial_keep(&out->partial, out->url, &resume);
        }
        retry_pause(&retry, pause);
    }
    report_try(settings, record, out, &t);
    if (t.result == kDownloadOk && t.verdict == kSigOk) {
        record->downloaded = 1;
        return 0;
    }
    if (!partial)
        tmp_remove(out->tmp);
    else if (!try_transient(&t) || !partial_keep(&out->partial, out->url, &resume))
        partial_drop(&out->partial);
    out->tmp[0] = '\0';
    return 1;
}

// Remove what phase 1 left of a package that is not moved in.
void drop_fetched(const t_fetched *fetched) {
    if (fetched->resumable)
        partial_drop(&fetched->partial);
    else
        tmp_remove(fetched->tmp);
    if (fetched->sig[0]) tmp_remove(fetched->sig);
}

// Copy the file src beside dst into *staged (new_file_begin), to be put in
// place later by place_staged; a signal that ends the run removes it.
// Returns 0, or -1 with errno set (nothing left).
int stage_copy(t_new_file *staged, const char *dst, const char *src) {
    UniqueFd in(open(src, O_RDONLY | O_CLOEXEC));
    if (!in.valid() || new_file_begin(staged, dst) != 0) return -1;
    tmp_track(staged->temp);
    static char block[65536];
    if (new_file_copy(staged, in.get(), block, sizeof block) == kNewFileOk) return 0;
    int e = errno;
    tmp_untrack(staged->temp);
    new_file_discard(staged);
    errno = e;
    return -1;
}

// Put a file staged by stage_copy in place (mode 0644, flushed). Returns
// 0, or -1 with errno set and dst unchanged.
int place_staged(t_new_file *staged) {
    char tracked[sizeof staged->temp];
    strcpymax(tracked, staged->temp, sizeof tracked);
    int r = new_file_finish(staged, kFileMode, false);
    tmp_untrack(tracked);
    return r == kNewFileOk ? 0 : -1;
}

// movefile, telling in *placed whether dst now holds the new file: set also
// when only the flush of dst's directory failed afterwards.
int move_placing(const char *dst, const char *src, bool *placed) {
    *placed = false;
    // The temporary file was made for its owner alone; in the mirror it is
    // readable like every file the system creates. Its bytes reach the disk
    // before its new name does, so that a crash cannot leave a package name
    // over an empty or partial file.
    {
        UniqueFd fd(open(src, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
        if (!fd.valid()) return -1;
        fchmod(fd.get(), kFileMode);
        if (fsync(fd.get()) != 0 || fd.reset() != 0) return -1;
    }
    if (rename(src, dst) != 0) {
        if (errno != EXDEV) return -1;
        int r = copyfile(dst, src);  // flushes its copy to disk itself
        int saved = errno;
        unlink(src);
        errno = saved;
        if (r != 0) return -1;
    }
    *placed = true;
    // The mirror's entry itself, before the index that names it is written.
    return sync_parent_directory(dst);
}

// Put the signature staged from sig over sig_dst once its package is in.
// Returns 0, or 1 after the error: the old signature, which does not match
// the new package, is then removed, and so is one whose new name could not
// be made durable.
int place_signature(t_new_file *staged, const char *sig, const char *sig_dst) {
    int r = 0;
    if (place_staged(staged) != 0 || sync_parent_directory(sig_dst) != 0) {
        print_error(kLevelError, TXT_CANNOT_RENAME, sig, sig_dst, strerror(errno));
        if (unlink(sig_dst) == 0) sync_parent_directory(sig_dst);
        r = 1;
    }
    tmp_remove(sig);
    return r;
}

// Phase 2 for one package: move its temporary file into dir under the file
// name of its URL, and its signature beside it. The signature is first
// copied beside its place, then the package moved in, and only then the
// signature put over the old one: a failure before the package is in
// leaves the mirror's old pair as it was; should the signature fail to
// take its place, the old one, which does not match the new package, is
// removed. Returns 0, or 1 when a move failed (reported with its reason).
int move_one(const t_setup *settings, const t_nup *record, t_fetched *fetched, const char *dir) {
    if (!record->downloaded) return 0;
    char file[kUrlPartSize];
    char dst[1024 + kUrlPartSize];
    char sig_dst[sizeof dst + 8];
    url_file_name(settings, record, file);
    // A URL without a usable file name would put the package over the
    // mirror directory itself.
    int e = 0;
    const char *failed_src = fetched->tmp, *failed_dst = dst;
    t_new_file staged;
    bool placed = false;
    if (!join_path(dst, sizeof dst, dir, file)) {
        e = ENAMETOOLONG;
    } else if (!plain_name(file)) {
        e = EISDIR;
    } else if (fetched->sig[0] && !sig_file_name(dst, sig_dst, sizeof sig_dst)) {
        e = ENAMETOOLONG;
    } else if (fetched->sig[0] && stage_copy(&staged, sig_dst, fetched->sig) != 0) {
        e = errno;
        failed_src = fetched->sig;
        failed_dst = sig_dst;
    } else if (move_placing(dst, fetched->tmp, &placed) != 0) {
        e = errno;
    }
    if (e != 0) print_error(kLevelError, TXT_CANNOT_RENAME, failed_src, failed_dst, strerror(e));
    if (e != 0 && !placed) {
        drop_fetched(fetched);
        if (staged.temp[0]) tmp_untrack(staged.temp);  // removed as staged ends
        return 1;
    }
    // The package is in, perhaps not yet durably: its signature follows it.
    tmp_untrack(fetched->tmp);
    fetched->moved = true;
    int failed = e != 0;
    if (fetched->sig[0]) failed |= place_signature(&staged, fetched->sig, sig_dst);
    return failed;
}

// Will the mirror hold, after phase 2, a base module of build build: the
// one this run moved in, or else the one the scan found intact there?
bool holds_base(const t_fetched *base, int32_t build) {
    if (base->moved) return base->build == build;
    return loc_base.type[0] != '\0' && !loc_base.invalid && loc_base.build == build;
}

// Phase 2 for the incremental update: moved in only when the mirror then
// holds the base module it rests on, so the mirror never offers an update
// without its base. Returns 0, or 1 when it stays out or its move failed.
int move_inc(const t_setup *settings, const t_fetched *base, t_fetched *inc, const char *dir) {
    if (!web_inc.downloaded || holds_base(base, inc->req_mod))
        return move_one(settings, &web_inc, inc, dir);
    char file[kUrlPartSize];
    url_file_name(settings, &web_inc, file);
    print_error(kLevelWarning, TXT_BASE_NOT_HELD, web_inc.type, file, inc->req_mod);
    drop_fetched(inc);
    return 1;
}

}  // namespace

int replace_variables(const t_setup *settings, const char *src, char *dst, size_t dst_size) {
    size_t pos = 0;
    bool fits = true;
    dst[0] = '\0';
    const char *p = src;
    while (*p) {
        if (*p != '%') {
            fits = append(dst, dst_size, &pos, p, 1) && fits;
            p++;
            continue;
        }
        bool expanded = false;
        if (strnicmp(p, kVarDisk, kVarLen) == 0) {
            fits = append(dst, dst_size, &pos, settings->current_disk,
                          strlen(settings->current_disk)) &&
                   fits;
            p += kVarLen;
            expanded = true;
        }
        if (strnicmp(p, kVarPath, kVarLen) == 0) {
            fits = append(dst, dst_size, &pos, settings->current_path,
                          strlen(settings->current_path)) &&
                   fits;
            p += kVarLen;
            expanded = true;
        }
        // A "%" that begins neither variable is copied unchanged.
        if (!expanded) {
            fits = append(dst, dst_size, &pos, p, 1) && fits;
            p++;
        }
    }
    return fits ? 0 : -1;
}

int parse_url(const t_setup *settings, const char *url, char *server, char *path, char *file) {
    int scheme = kSchemeHttp;
    return parse_url_scheme(settings, url, &scheme, server, path, file);
}

int parse_url_scheme(const t_setup *settings, const char *url, int *scheme, char *server,
                     char *path, char *file) {
    // An URL cut to its buffer could name another file: it is refused as
    // malformed rather than fetched.
    char work[kUrlSize];
    if (replace_variables(settings, url, work, sizeof work) != 0) return -1;
    size_t skip = scheme_length(work);
    if (skip == 0) return -1;
    char s[kUrlPartSize], p[kUrlPartSize], f[kUrlPartSize];
    const char *host = work + skip;
    const char *slash = strchr(host, '/');
    size_t host_len = slash ? static_cast<size_t>(slash - host) : strlen(host);
    if (!copy_part(s, host, host_len)) return -1;
    strcpymax(p, "/", sizeof p);
    f[0] = '\0';
    if (slash) {
        size_t path_len = strlen(slash);
        const char *last = strrchr(slash, '/');
        if (last == slash || last[1] == '\0') {
            if (!copy_part(p, slash, path_len)) return -1;
        } else {
            if (!copy_part(p, slash, static_cast<size_t>(last - slash))) return -1;
            if (!copy_part(f, last + 1, strlen(last + 1))) return -1;
        }
    }
    strcpymax(server, s, kUrlPartSize);
    strcpymax(path, p, kUrlPartSize);
    strcpymax(file, f, kUrlPartSize);
    *scheme = skip == kHttpsLen ? kSchemeHttps : kSchemeHttp;
    return 0;
}

int server_scheme(const char *server) {
    if (strncmp(server, kHttps, kHttpsLen) == 0) return kSchemeHttps;
    return names_other_scheme(server) && scheme_length(server) == 0 ? kSchemeOther : kSchemeHttp;
}

int download_nup(const t_setup *settings, const char *url, const char *tmp_path, int file_auth,
                 t_resume *resume, t_dl_cause *cause, const t_block_watch *watch) {
    char server[kUrlPartSize], path[kUrlPartSize], file[kUrlPartSize];
    int scheme = kSchemeHttp;
    cause_clear(cause);
    if (parse_url_scheme(settings, url, &scheme, server, path, file) != 0) {
        char expanded[kUrlSize];
        if (replace_variables(settings, url, expanded, sizeof expanded) == 0 &&
            names_other_scheme(expanded))
            cause_set(cause, kDownloadMalformedUrl, "unsupported scheme in '%s'", expanded);
        return kDownloadMalformedUrl;
    }
    // The index comes from the network unauthenticated: a package URL on
    // another server must not carry the credentials there.
    const char *user = settings->login.user;
    const char *password = settings->login.password;
    if (!same_server(settings, scheme, server)) user = password = "";
    t_http_target target = {scheme, server, kMaxPackageBytes, &settings->net, resume, watch};
    char request[kUrlSize];
    size_t pos = 0;
    request[0] = '\0';
    append(request, sizeof request, &pos, path, strlen(path));
    if (file_auth == 1) {
        if (path[strlen(path) - 1] != '/') append(request, sizeof request, &pos, "/", 1);
        // The form takes the directory without its leading "/".
        int r = http_form(&target, request + 1, file, user, password, tmp_path, cause);
        note_withheld_credentials(settings, user, server, r, cause);
        return r;
    }
    if (file[0] != '\0') {
        append(request, sizeof request, &pos, "/", 1);
        append(request, sizeof request, &pos, file, strlen(file));
    }
    int r = http_get(&target, request, user, password, tmp_path, cause);
    note_withheld_credentials(settings, user, server, r, cause);
    return r;
}

int create_tmp_file(const char *name, char *out, size_t out_size) {
    int n = snprintf(out, out_size, "%s", name);
    if (n < 0 || static_cast<size_t>(n) >= out_size) return -1;
    int fd = open(out, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    // A signal that ends the run removes the file.
    if (fd >= 0) tmp_track(out);
    if (fd >= 0 || errno != EEXIST) return fd;
    // The name is taken (perhaps by a planted link): never touch that file,
    // use a unique name with the same beginning instead.
    n = snprintf(out, out_size, "%s.XXXXXX", name);
    if (n < 0 || static_cast<size_t>(n) >= out_size) return -1;
    fd = mkostemp(out, O_CLOEXEC);
    if (fd >= 0) tmp_track(out);
    return fd;
}

int download_marked_nups(const t_setup *settings, const char *dir) {
    int pid = static_cast<int>(getpid());
    const char *tmpdir = tmp_directory();
    char name[kTmpPathSize];
    static t_fetched base, inc;
    base.tmp[0] = inc.tmp[0] = '\0';
    base.moved = inc.moved = false;
    base.resumable = inc.resumable = false;
    std::unique_ptr<t_fetched[]> nups(new (std::nothrow) t_fetched[web_nups > 0 ? web_nups : 1]());
    if (!nups) {
        print_error(kLevelError, TXT_NO_MEMORY_NAME,
                    static_cast<int>(web_nups * sizeof *nups.get()));
        return 1;
    }
    int failed = 0;
    auth_failures.names[0] = '\0';
    auth_failures.count = 0;
    if (web_base.needed) {
        snprintf(name, sizeof name, TXT_TMP_BASE, tmpdir, pid);
        print_message(TXT_DOWNLOADING_BASE);
        failed += fetch_one(settings, &web_base, name, dir, &base);
    }
    if (web_inc.needed) {
        snprintf(name, sizeof name, TXT_TMP_INC, tmpdir, pid);
        print_message(TXT_DOWNLOADING_INC);
        failed += fetch_one(settings, &web_inc, name, dir, &inc);
    }
    for (int i = 0; i < web_nups; i++) {
        if (!web_nup[i].needed) continue;
        snprintf(name, sizeof name, TXT_TMP_NUP, tmpdir, pid, i);
        print_message(TXT_DOWNLOADING_NUP, web_nup[i].type);
        failed += fetch_one(settings, &web_nup[i], name, dir, &nups[i]);
    }
    const char *user = settings->login.user;
    if (auth_failures.count && user[0])
        print_error(kLevelError, TXT_AUTH_FAILED, user, auth_failures.names);
    else if (auth_failures.count)
        print_error(kLevelError, TXT_AUTH_NO_USER, auth_failures.names);

    failed += move_one(settings, &web_base, &base, dir);
    failed += move_inc(settings, &base, &inc, dir);
    for (int i = 0; i < web_nups; i++)
        failed += move_one(settings, &web_nup[i], &nups[i], dir);
    return failed;
}

int sweep_partial_downloads(const t_setup *settings, const char *dir) {
    // Kept: the partial downloads of the packages this run may fetch with
    // --resume, by GET.
    static char names[kMaxNups + 2][kUrlPartSize];
    const char *keep[kMaxNups + 2];
    int count = 0;
    const t_nup *records[kMaxNups + 2] = {&web_base, &web_inc};
    int n = 2;
    for (int i = 0; i < web_nups; i++)
        records[n++] = &web_nup[i];
    for (int i = 0; i < n && settings->resume; i++) {
        if (!records[i]->needed || records[i]->file_auth == 1) continue;
        url_file_name(settings, records[i], names[count]);
        if (plain_name(names[count])) keep[count] = names[count], count++;
    }
    return partial_sweep(dir, keep, count);
}

int copyfile(const char *dst, const char *src) {
    // The copy is made beside dst and renamed over it, so a reader of the
    // mirror never sees a part of the file.
    t_new_file out;
    if (stage_copy(&out, dst, src) != 0) return -1;
    return place_staged(&out);
}

int movefile(const char *dst, const char *src) {
    bool placed = false;
    return move_placing(dst, src, &placed);
}

void get_server_from_url(const char *url, char *server, size_t size) {
    const char *host = skip_http(url);
    copy_cut(server, size, host, strcspn(host, "/"));
}

void get_path_from_url(const char *url, char *path, size_t size) {
    const char *host = skip_http(url);
    const char *slash = strchr(host, '/');
    strcpymax(path, slash ? slash : "/", static_cast<int>(size));
}

void list_web_nups(char verbose) {
    if (!verbose) {
        for (int i = 0; i < web_nups; i++)
            printf(TXT_LIST_NAME, web_nup[i].type);
        return;
    }
    if (strcmp(web_base.type, kTypeBase) == 0)
        printf(TXT_LIST_BASE, web_base.version, web_base.build, web_base.date, web_base.filesize);
    if (strcmp(web_inc.type, kTypeInc) == 0)
        printf(TXT_LIST_INC, web_inc.version, web_inc.build, web_inc.date, web_inc.filesize,
               web_inc.req_mod);
    for (int i = 0; i < web_nups; i++) {
        const t_nup &n = web_nup[i];
        printf(TXT_LIST_NUP, n.type, n.app_build, n.date, n.filesize, n.language, n.platform,
               n.display_name);
    }
}

void list_marked_nups(const t_setup *settings) {
    char file[kUrlPartSize];
    if (web_base.needed) {
        url_file_name(settings, &web_base, file);
        if (file[0])
            print_message(TXT_MARKED_BASE_FILE, file);
        else
            print_message(TXT_MARKED_BASE);
    }
    if (web_inc.needed) {
        url_file_name(settings, &web_inc, file);
        if (file[0])
            print_message(TXT_MARKED_INC_FILE, file);
        else
            print_message(TXT_MARKED_INC);
    }
    for (int i = 0; i < web_nups; i++) {
        if (!web_nup[i].needed) continue;
        url_file_name(settings, &web_nup[i], file);
        if (file[0])
            print_message(TXT_MARKED_NUP_FILE, web_nup[i].type, file);
        else
            print_message(TXT_MARKED_NUP, web_nup[i].type);
    }
}
