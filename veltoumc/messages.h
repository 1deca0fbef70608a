// veltoumc: the two message routines every unit reports through, errors to
// standard error and progress to standard output, and the quiet switch of
// the latter. The ground floor of the mirror creator: every unit may
// include it; it uses only the C library.
#ifndef VELTO_VELTOUMC_MESSAGES_H
#define VELTO_VELTOUMC_MESSAGES_H

// The levels of print_error; a note tells what the run did about a failure
// that passed ("note: ... resumed after ...").
enum { kLevelWarning = 0, kLevelError = 1, kLevelFatal = 2, kLevelNote = 3 };

// Write "<level word>: <message>\n" to standard error and flush it; a level
// outside kLevel* reads as an error. The message is cut at 1023 characters.
// Returns the number of characters written, negative when standard error
// cannot be written.
int print_error(int level, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

// Write the message unchanged to standard output (no flush), unless the
// messages are quiet. The message is cut at 1023 characters. Returns the
// number of characters written (0 while quiet or when standard output
// cannot be written).
int print_message(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// Make print_message silent (quiet not 0) or let it speak again; it speaks
// at start. Returns the setting it replaces.
int set_quiet(int quiet);

#endif
