// Every text the installer prints, in dialogue order, as typed constants
// (printf still checks its arguments against them); includes nothing.
// Labels end in a blank and are completed on the same line by "ok" or a
// failure text.
#ifndef VELTO_INSTALL_MESSAGES_H
#define VELTO_INSTALL_MESSAGES_H

constexpr char kMsgNoMemory[] = "Error: not enough memory\n";
constexpr char kMsgPackagePath[] =
    "Error: the name of the install package's directory is too long\n";
constexpr char kMsgPackageIncomplete[] = "Error: the install package in '%s' is incomplete:\n";
constexpr char kMsgPackageMissing[] = "  %s: %s\n";
constexpr char kMsgNotRegular[] = "not a regular file";
constexpr char kMsgWelcome[] =
    "\nThis program will install VELTO (even over existing installation)\n\n";
constexpr char kMsgPrompt[] = "Where would you like install VELTO [%s]: ";
constexpr char kMsgStdinError[] =
    "Error: could not read the VELTO directory from standard input: %s\n";
constexpr char kMsgDirUnfit[] =
    "Error: VELTO directory name contains %s, which the settings of the update script cannot "
    "hold\n";
constexpr char kMsgDirTooLong[] =
    "Error: VELTO directory name is too long (at most %d characters)\n";
constexpr char kMsgNotADir[] = "Error: '%s' exists but is not a directory\n";
constexpr char kMsgMkdirFailed[] = "Error: could not create VELTO directory\n";

constexpr char kMsgLooking[] = "Looking for previous VELTO installations... ";
constexpr char kMsgFound[] = "found\n";
constexpr char kMsgFoundCorrupted[] = "found but probably corrupted\n";
constexpr char kMsgNoneFound[] = "none found\n";

constexpr char kMsgReadingSettings[] = "Reading settings from old 'update' script... ";
constexpr char kMsgSettingsOk[] = "OK\n";

constexpr char kMsgCopying[] = "Copying files... ";
constexpr char kMsgCopyIncomplete[] =
    "\nSome files were not copied. Installation may be incomplete!\n";

constexpr char kMsgWritingScript[] = "Writing new update script... ";
constexpr char kMsgNoTemplate[] = "failed\nError: could not open template of update script\n";
constexpr char kMsgNoScript[] = "failed\nError: could not create update script in '%s'\n";
constexpr char kMsgScriptWrite[] = "failed\nError: could not write update script in '%s'\n";
constexpr char kMsgTemplateRead[] = "failed\nError: could not read template of update script\n";
constexpr char kMsgScriptKept[] =
    "failed\nError: could not read the settings of the old update script; it is left as it is\n";

constexpr char kMsgWritingControl[] = "Writing new control file... ";
constexpr char kMsgNoControl[] =
    "\nWARNING: Updating will not work properly if control file is not present\n";

constexpr char kMsgUpdating[] = "Updating virus signature files... ";
constexpr char kMsgInstalling[] = "Installing virus signature files... ";

constexpr char kMsgMirrorMkdir[] = "Error: could not create mirror directory '%s'\n";
constexpr char kMsgMirrorUnreadable[] = "Error: could not read mirror directory '%s': %s\n";
constexpr char kMsgSeedFileUnreadable[] = "Error: could not read '%s': %s\n";
constexpr char kMsgSeeding[] = "Copying new files into mirror directory... ";
constexpr char kMsgSeedFailed[] = "\nError occured during copying update files\n";

constexpr char kMsgComplete[] = "\nInstallation complete\n";
// What the operator fills in next: the update script, the server it names,
// the auth file, the update script again.
constexpr char kMsgNextSteps[] =
    "\nBefore the first update:\n"
    "  - name your update server in the line \"server=%s\" of '%supdate'\n"
    "  - put its user name and password into '%s'\n"
    "Then run '%supdate', by hand or every night (see README.update).\n";

constexpr char kMsgUsage[] =
    "Usage: install\n"
    "Installs VELTO from the unpacked install package it belongs to. It takes no\n"
    "arguments: it asks for the installation directory on standard input.\n";

constexpr char kMsgOk[] = "ok\n";
constexpr char kMsgFailed[] = "failed\n";

// copy_file failures: each begins with a line feed; all but the first end
// without one.
constexpr char kMsgCannotOpen[] =
    "\n%s - could not open, check if install package unpacked correctly\n";
constexpr char kMsgNoPrivileges[] = "\n%s - not enough privileges to create this file in '%s'";
constexpr char kMsgBusy[] = "\n%s - file is locked for write access because it is used";
constexpr char kMsgReadOnly[] = "\n%s - unable to copy to read-only filesystem";
constexpr char kMsgCannotCreate[] = "\n%s - could not create this file in '%s'";
constexpr char kMsgDiskFull[] = "\n%s - unable to write data to '%s%s' (disk full?)";
constexpr char kMsgReadError[] = "\n%s - read error, '%s%s' not written";
constexpr char kMsgMirrorFlush[] = "\n%s - could not flush the directory to disk: %s";

#endif
