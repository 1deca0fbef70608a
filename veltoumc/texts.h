// veltoumc: the texts of the update index, inventory and fetch units and of
// the main flow, kept in one place; includes nothing. Macros, so that the
// printf-style routines still check their arguments.
#ifndef VELTO_VELTOUMC_TEXTS_H
#define VELTO_VELTOUMC_TEXTS_H

// Update index and mirror inventory (warnings and errors).
#define TXT_COULD_NOT_PARSE "could not parse %s"
#define TXT_TOO_MANY_PACKAGES "more than %d packages, '%s' and any after it left out"
#define TXT_CANNOT_EXTRACT "cannot extract information from '%s'"
#define TXT_CANNOT_READ "cannot read '%s': %s"
#define TXT_PACKAGE_NOT_FOUND "package '%s' not found"
#define TXT_CANNOT_CREATE_ADMIN_VER "cannot create admin.ver: %s"
#define TXT_ADMIN_VER_KEPT "mirror not read whole, '%s' left as it was"
#define TXT_CANNOT_REMOVE "cannot remove '%s%s': %s"

// Index sections of the mirror's admin.ver.
#define TXT_SECTION_BASE                                              \
    "[base]\nversion=%s\nbuild=%d\ndate=%s\napp_min=%d\napp_opt=%d\n" \
    "file=%%CurrentPath%%/%s\nfilesize=%d\nfile_auth=0\n\n"
#define TXT_SECTION_INC                                  \
    "[inc]\nversion=%s\nbuild=%d\ndate=%s\nreq_mod=%d\n" \
    "file=%%CurrentPath%%/%s\nfilesize=%d\nfile_auth=0\n\n"
#define TXT_SECTION_NUP                                                        \
    "[%s]\ndisplay_name=%s\napp_build=%d\ndate=%s\nlanguage=%s\nplatform=%s\n" \
    "file=%%CurrentPath%%/%s\nfilesize=%d\nfile_auth=0\ndescription=%s\n\n"

// Package download.
#define TXT_TMP_BASE "%s/veltoumc%d_base.tmp"
#define TXT_TMP_INC "%s/veltoumc%d_inc.tmp"
#define TXT_TMP_NUP "%s/veltoumc%d_nup%03d.tmp"
#define TXT_DOWNLOADING_BASE "downloading base module... "
#define TXT_DOWNLOADING_INC "downloading inc module... "
#define TXT_DOWNLOADING_NUP "downloading %s... "
#define TXT_DOWNLOAD_OK "ok                     \n"
#define TXT_DOWNLOAD_FAILED "%s\n"
#define TXT_NOT_INTACT "downloaded file of '%s' is not an intact package, the mirror keeps its copy"
#define TXT_CANNOT_CREATE_TMP "cannot create temporary file '%s': %s"
#define TXT_CANNOT_RENAME "cannot rename '%s' to '%s': %s"
#define TXT_CANNOT_DOWNLOAD "cannot download '%s': %s"
#define TXT_AUTH_FAILED "authorization failed for user '%s', not downloaded: %s"
#define TXT_AUTH_NO_USER "authorization failed, no user name given, not downloaded: %s"
#define TXT_NOT_SIGNED "package '%s' (%s) refused: %s, the mirror keeps its copy"
#define TXT_BASE_NOT_HELD                                                                     \
    "package '%s' (%s) refused: it rests on base module build %d, which the mirror does not " \
    "hold, the mirror keeps its copy"
#define TXT_RETRYING "cannot download '%s': %s; trying again in %d s"
#define TXT_RESUMED "'%s' (%s) resumed after %lld of %lld bytes"
#define TXT_NOT_RESUMED "'%s' (%s): the %lld bytes kept from before were not resumed (%s)"
#define TXT_RESUMED_NOT_INTACT "'%s' (%s) was not intact once resumed, fetched whole again"
#define TXT_SIGNATURE_NOT_FETCHED                                                               \
    "package '%s' (%s) refused: its signature could not be fetched (%s), the mirror keeps its " \
    "copy"

// Query listing (printed directly) and check listing.
#define TXT_LIST_BASE                                                          \
    "[Base Module]\nVersion:       %s\nBuild:         %d\nDate:          %s\n" \
    "Size:          %d\n\n"
#define TXT_LIST_INC                                               \
    "[Incremental Update]\nVersion:       %s\nBuild:         %d\n" \
    "Date:          %s\nSize:          %d\nUpdates base:  %d\n\n"
#define TXT_LIST_NUP                                                  \
    "[%s]\nBuild:         %d\nDate:          %s\nSize:          %d\n" \
    "Lang/platform: %s/%s\nMore info:     %s\n\n"
#define TXT_LIST_NAME "%s\n"
#define TXT_MARKED_BASE_FILE "base module [%s]\n"
#define TXT_MARKED_BASE "base module\n"
#define TXT_MARKED_INC_FILE "incremental module [%s]\n"
#define TXT_MARKED_INC "incremental module\n"
#define TXT_MARKED_NUP_FILE "%s [%s]\n"
#define TXT_MARKED_NUP "%s\n"

// Main flow.
#define TXT_USAGE                                                                \
    "VELTO Update Mirror Creator, Version 1.0\n"                                 \
    "\n"                                                                         \
    "Usage: veltoumc [OPTION]... MIRRORDIR [PLATFORM]...\n"                      \
    "Check for new updates and create local mirrors in MIRRORDIR if neccesary\n" \
    "Example: veltoumc -s " VELTO_UPDATE_SERVER                                  \
    " mirror VELTO_FOR_WIN98_SLOVAK\n"                                           \
    "\n"                                                                         \
    "  -s, --server SERVER   check for updates on server SERVER\n"               \
    "  -u, --user USER       use username USER for authentication\n"             \
    "  -p, --password PASS   use password PASS for authentication\n"             \
    "  -a, --authfile FILE   read username and password from FILE instead\n"     \
    "\n"                                                                         \
    "  -q, --query           only query for available update packages\n"         \
    "  -v, --verbose         display detailed info on available packages\n"      \
    "  -t, --quiet           operate quietly, don't display anything\n"          \
    "  -c, --check           only check what needs to be downloaded\n"           \
    "  -f, --readfrom FILE   read packages to be mirrored from FILE\n"
#define TXT_NO_MEMORY_MARKS "cannot allocate memory (%d bytes)\n"
#define TXT_NO_MEMORY_NAME "cannot allocate memory (%d bytes)"
#define TXT_TOO_MANY_TARGETS "too many targets to update"
#define TXT_CANNOT_OPEN_READFROM "cannot open file '%s' containing platforms"
#define TXT_TARGET_LINE "[%s]\n"
#define TXT_NO_DIRECTORY "update directory not specified"
#define TXT_DIRECTORY_TOO_LONG "update directory name too long"
#define TXT_CANNOT_READ_KEYS "cannot use public-key file '%s': %s"
#define TXT_SIGNED_INDEX_NO_KEY "--signed-index needs the public keys of -k"
#define TXT_SERVER_TOO_LONG "server name too long"
#define TXT_TMP_INDEX "%s/veltoumc%d.tmp"
#define TXT_CHECKING_REMOTE "checking remote update packages at %s... "
#define TXT_REMOTE_FAILED "failed           \n"
#define TXT_REMOTE_OK "ok               \n"
#define TXT_RESULT "%s"
#define TXT_CANNOT_READ_INDEX "cannot read the server's index from '%s': %s"
#define TXT_INDEX_RETRYING "cannot fetch the index: %s; trying again in %d s"
#define TXT_BAD_NUMBER "%s takes a number from 0 to %d, not '%s'"
#define TXT_OFFER_OLD \
    "the newest virus database the server offers, %s of %s, is %d days old (more than %d)"
#define TXT_OFFER_UNDATED \
    "the newest virus database the server offers, %s, has a date that cannot be read: '%s'"
#define TXT_CANNOT_WRITE_OFFER "cannot write '%s': %s"
#define TXT_OFFER_FILE "version=%s\nbuild=%d\ndate=%s\n"

#define TXT_CHECKING_LOCAL "checking local update packages in '%s'... "
#define TXT_LOCAL_FAILED "failed\n"
#define TXT_CANNOT_OPEN_DIR "cannot open directory '%s'"
#define TXT_CANNOT_LOCK_DIR "cannot lock directory '%s', another run may use it"
#define TXT_LOCK_WAITING "waiting for '%s': another run holds it"
#define TXT_LOCK_REFUSED "lock file '%s' is not a regular file of this user, refused"
#define TXT_LOCK_REFUSED_OPEN_MIRROR                                                         \
    "lock file '%s' is not a regular file of this user, refused: others may write to the " \
    "mirror '%s' (%s)"
#define TXT_LOCK_TIMED_OUT "lock file '%s' still held after %u seconds, giving up"
#define TXT_MIRROR_LOCK ".veltoumc.lock"
#define TXT_LOCAL_OK "ok (%d nups found)\n"
#define TXT_UP_TO_DATE "local copy has been up to date\n"
#define TXT_NEED_DOWNLOAD "%d files need to be downloaded\n"
#define TXT_DOWNLOADING_N "downloading %d files\n"

// The index's signature and its freshness.
#define TXT_INDEX_REFUSED "index '%s' refused: %s"
#define TXT_INDEX_NO_TIMESTAMP "index '%s' refused: its signature carries no timestamp"
#define TXT_INDEX_NOT_SIGNED "index '%s' refused: it is not signed (%s)"
#define TXT_INDEX_TAKEN_UNSIGNED "index '%s' taken unsigned: its signature could not be fetched (%s)"
#define TXT_INDEX_STALE "index of %s is older than the one accepted on %s"
#define TXT_INDEX_UNSIGNED_AFTER_SIGNED \
    "index '%s' is not signed, though this mirror accepted an index signed on %s"
#define TXT_INDEX_TIME_REFUSED "index time file '%s' is not a regular file of this user, refused"
#define TXT_INDEX_TIME_DAMAGED "index time file '%s' holds no timestamp, refused"
#define TXT_CANNOT_WRITE "cannot write '%s': %s"
#define TXT_INDEX_TIME_TEXT "timestamp=%lld\nsigned=%s\nkey=%s\n"

#endif
