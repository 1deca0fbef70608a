// Every text the installer prints, in dialogue order. Labels end in a blank
// and are completed on the same line by "ok" or a failure text.
#ifndef VELTO_INSTALL_MESSAGES_H
#define VELTO_INSTALL_MESSAGES_H

#define MSG_NO_MEMORY "Error: not enough memory\n"
#define MSG_PACKAGE_PATH "Error: the name of the install package's directory is too long\n"
#define MSG_PACKAGE_INCOMPLETE "Error: the install package in '%s' is incomplete:\n"
#define MSG_PACKAGE_MISSING "  %s: %s\n"
#define MSG_NOT_REGULAR "not a regular file"
#define MSG_WELCOME "\nThis program will install VELTO (even over existing installation)\n\n"
#define MSG_PROMPT "Where would you like install VELTO [%s]: "
#define MSG_STDIN_ERROR "Error: could not read the VELTO directory from standard input: %s\n"
#define MSG_DIR_UNFIT \
    "Error: VELTO directory name contains %s, which the settings of the update script cannot hold\n"
#define MSG_DIR_TOO_LONG "Error: VELTO directory name is too long (at most %d characters)\n"
#define MSG_NOT_A_DIR "Error: '%s' exists but is not a directory\n"
#define MSG_MKDIR_FAILED "Error: could not create VELTO directory\n"

#define MSG_LOOKING "Looking for previous VELTO installations... "
#define MSG_FOUND "found\n"
#define MSG_FOUND_CORRUPTED "found but probably corrupted\n"
#define MSG_NONE_FOUND "none found\n"

#define MSG_READING_SETTINGS "Reading settings from old 'update' script... "
#define MSG_SETTINGS_OK "OK\n"

#define MSG_COPYING "Copying files... "
#define MSG_COPY_INCOMPLETE "\nSome files were not copied. Installation may be incomplete!\n"

#define MSG_WRITING_SCRIPT "Writing new update script... "
#define MSG_NO_TEMPLATE "failed\nError: could not open template of update script\n"
#define MSG_NO_SCRIPT "failed\nError: could not create update script in '%s'\n"
#define MSG_SCRIPT_WRITE "failed\nError: could not write update script in '%s'\n"
#define MSG_TEMPLATE_READ "failed\nError: could not read template of update script\n"
#define MSG_SCRIPT_KEPT \
    "failed\nError: could not read the settings of the old update script; it is left as it is\n"

#define MSG_WRITING_CONTROL "Writing new control file... "
#define MSG_NO_CONTROL "\nWARNING: Updating will not work properly if control file is not present\n"

#define MSG_UPDATING "Updating virus signature files... "
#define MSG_INSTALLING "Installing virus signature files... "

#define MSG_MIRROR_MKDIR "Error: could not create mirror directory '%s'\n"
#define MSG_SEEDING "Copying new files into mirror directory... "
#define MSG_SEED_FAILED "\nError occured during copying update files\n"

#define MSG_COMPLETE "\nInstallation complete\n"

#define MSG_OK "ok\n"
#define MSG_FAILED "failed\n"

// copy_file failures: each begins with a line feed; all but the first end
// without one.
#define MSG_CANNOT_OPEN "\n%s - could not open, check if install package unpacked correctly\n"
#define MSG_NO_PRIVILEGES "\n%s - not enough privileges to create this file in '%s'"
#define MSG_BUSY "\n%s - file is locked for write access because it is used"
#define MSG_READ_ONLY "\n%s - unable to copy to read-only filesystem"
#define MSG_CANNOT_CREATE "\n%s - could not create this file in '%s'"
#define MSG_DISK_FULL "\n%s - unable to write data to '%s%s' (disk full?)"
#define MSG_READ_ERROR "\n%s - read error, '%s%s' not written"

#endif
