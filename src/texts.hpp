#pragma once
// Every text this system shows to its user, in one place so the wording can be reviewed together.
// Texts that a phone or a stored file relies on (message types, reasons, file names) are not here.
#include <string_view>

namespace quen::texts {

inline constexpr std::string_view appName = "Pomsy Ferrow";

// Receiver problems (followed by the error's description).
inline constexpr std::string_view stoppedListening = "Pomsy Ferrow stopped listening: ";
// Name used for a phone that has not said who it is yet.
inline constexpr std::string_view unknownPhone = "iPhone";

// Keeping the computer awake (the reason shown by the system's sleep inhibitor list).
inline constexpr std::string_view stayAwakeReason = "Ready for Pomsy backups from the iPhone";
inline constexpr std::string_view receivingReason = "Receiving a Pomsy backup";

// Update check failures (manual checks only).
inline constexpr std::string_view updateSiteUnreachable =
    "Couldn't reach the update site. Check the internet connection and try again.";
inline constexpr std::string_view updateAnswerNotUnderstood =
    "The update site gave an answer Pomsy Ferrow doesn't understand.";
inline constexpr std::string_view updateFeedNotHttps =
    "Pomsy Ferrow checks for updates only over https, and the update address (the updateFeed setting) isn't "
    "https.";
inline constexpr std::string_view updateSiteNotTrusted =
    "The update site's certificate isn't trusted by this computer, so Pomsy Ferrow didn't use it. Check the "
    "computer's date and time, then try again.";

// Installing an update. A version or a folder is inserted where a text ends or begins.
inline constexpr std::string_view updateCantReplace = "Pomsy Ferrow can't replace itself in ";  // + folder
inline constexpr std::string_view updateCantReplaceDownload = ". Download Pomsy Ferrow ";       // + version
inline constexpr std::string_view updateCantReplaceEnd = " from the website and install it in place of this one.";
inline constexpr std::string_view updateDownloadDidntFinish =
    "The download didn't finish. Check the internet connection and try again.";
inline constexpr std::string_view updateDidntCheckOut = "The download didn't check out (";  // + description
inline constexpr std::string_view updateDidntCheckOutEnd = "). Nothing was changed; try again later.";
inline constexpr std::string_view updateDownloadNotTrusted =
    "The download site's certificate isn't trusted by this computer, so nothing was downloaded. Check the "
    "computer's date and time, then try again.";
inline constexpr std::string_view updateDownloadNotHttps =
    "The download address isn't https, so nothing was downloaded.";
inline constexpr std::string_view updateNotPlacedStart = "Pomsy Ferrow ";  // + version + updateNotPlacedEnd + reason
inline constexpr std::string_view updateNotPlacedEnd = " couldn't be put in place (";
inline constexpr std::string_view updateNotPlacedClose = "); this version stays.";

// `pomsy-ferrow --update` and the app without a window: what an update does, line by line.
inline constexpr std::string_view updateChecking = "Checking for updates…";
inline constexpr std::string_view updateProduct = "Pomsy Ferrow ";  // + version + one of the next
inline constexpr std::string_view updateIsLatest = " is the latest version.";
inline constexpr std::string_view updateIsAvailable = " is available.";
inline constexpr std::string_view updateIsAvailableHeadless = " is available. Install it with: pomsy-ferrow --update";
inline constexpr std::string_view updateInstalled = " is installed.";
inline constexpr std::string_view updateInstalledRestarting = " is installed. Pomsy Ferrow restarts with it now.";
inline constexpr std::string_view updateDownloading = "Downloading Pomsy Ferrow ";  // + version + "… N%"
inline constexpr std::string_view updateInstalling = "Installing Pomsy Ferrow ";    // + version + "…"
// The old version quits so that the new one can take its place (the app's own log).
inline constexpr std::string_view updateQuitting = "Pomsy Ferrow quits to install ";  // + version + "."
// The new version didn't come up in time, so the old one was put back (and started again).
inline constexpr std::string_view updateDidntStart = " didn't start; the previous version is back.";  // version +
inline constexpr std::string_view updateDidntStartNotBack =
    " didn't start, and the previous version couldn't be put back (";  // version + this + reason + ")."
// The app was installed by the package manager: it never replaces itself.
inline constexpr std::string_view updateIsAvailablePackaged =
    " is available. Install it with your package manager: sudo apt update && sudo apt upgrade";  // version +
inline constexpr std::string_view updatePackagedHint =
    "This copy of Pomsy Ferrow was installed by the package manager; the package manager updates it.";
// The program file was replaced under the running app (a package upgrade).
inline constexpr std::string_view updateRestartToFinish =
    "Pomsy Ferrow was updated on this computer. Restart Pomsy Ferrow to finish the update.";

// Visibility warning: phones can't see this computer. There is no per-app network permission
// here, so the banner offers "Check again" but no settings button.
inline constexpr std::string_view hiddenTitle = "iPhones can't find this computer";
inline constexpr std::string_view hiddenBlocked =
    "The Avahi service (avahi-daemon), through which iPhones find this computer, isn't running. Start it "
    "with: sudo systemctl start avahi-daemon. Pomsy Ferrow shows up on its own once it runs.";
// Under the warning after "Check again" found phones still can't see us: hiddenStill + the time of
// day + hiddenStillBlocked or hiddenStillNotSeen, by what it found.
inline constexpr std::string_view hiddenStill = "Checked again at ";
inline constexpr std::string_view hiddenStillBlocked = ": the Avahi service still isn't running.";
inline constexpr std::string_view hiddenStillNotSeen = ": still not showing up on your home network.";
inline constexpr std::string_view hiddenNotSeen =
    "Pomsy Ferrow isn't showing up on your home network yet. Check that the Avahi service is running "
    "and that the firewall lets mDNS (UDP port 5353) and Pomsy Ferrow's connections through, then "
    "check again.";
inline constexpr std::string_view hiddenCheckAgain = "Check again";

// The home model: status line, activity lines and notifications. A name or file is inserted where
// a text ends or begins with a space.
inline constexpr std::string_view statusStarting = "Starting…";
inline constexpr std::string_view statusCouldntListen = "Pomsy Ferrow couldn't start listening: ";
inline constexpr std::string_view statusReadyToPair = "Ready. Pair your iPhone to start.";
inline constexpr std::string_view statusWaiting = "Ready. Waiting for your iPhone on this network.";
inline constexpr std::string_view statusReceivingFrom = "Receiving from ";  // + name + ": " + file
inline constexpr std::string_view activityPairedWith = "Paired with ";      // + name
inline constexpr std::string_view activityConnected = " connected";         // name +
// A backup run ended: name + ": " + count + one of these.
inline constexpr std::string_view activityRunOne = " photo or video backed up";
inline constexpr std::string_view activityRunMany = " photos and videos backed up";
inline constexpr std::string_view activityUnpairedItself = " unpaired itself. Its backups stay in the folder.";
inline constexpr std::string_view notifyUnpairedTitle = "Unpaired";
inline constexpr std::string_view notifyUnpairedBody =
    " unpaired itself from Pomsy Ferrow. Its backups stay in the folder.";  // name +
inline constexpr std::string_view activityLoginItemFailed = "Couldn't change Open at Login: ";  // + description
inline constexpr std::string_view activityRemoved = "Removed ";  // + name + activityRemovedEnd
inline constexpr std::string_view activityRemovedEnd =
    ". Its backups stay in the folder. The iPhone is told next time it connects.";
// The backup folder the user chose is missing (its drive or share not mounted): phones are
// refused until it is back.
inline constexpr std::string_view statusFolderMissing = "The backup folder ";  // + path + statusFolderMissingEnd
inline constexpr std::string_view statusFolderMissingEnd = " isn't there. Is its drive connected?";
// Files are refused for a reason of the backup folder: said once, in the status and the activity
// list (folderRefused + folder + ": " + one of the reasons).
inline constexpr std::string_view folderRefused = "Backups can't be stored in ";
inline constexpr std::string_view folderRefusedOperation =
    "its file system refuses what storing a file needs.";
inline constexpr std::string_view folderReadOnly = "the drive is read-only.";
inline constexpr std::string_view folderNoPermission = "Pomsy Ferrow isn't allowed to write there.";
inline constexpr std::string_view folderGone = "the folder is gone. Is its drive connected?";
inline constexpr std::string_view folderDiskError = "the drive reports an error. It may be failing or was unplugged.";
inline constexpr std::string_view folderUnwritable = "it can't be written to.";
// A damaged state file was kept beside its place and a fresh one started (+ path + ".").
inline constexpr std::string_view activityIdentityDamaged =
    "This computer's pairing key couldn't be read, so Pomsy Ferrow made a new one: pair your iPhones again. "
    "The old key was kept as ";
inline constexpr std::string_view activityPhonesDamaged =
    "The list of paired iPhones couldn't be read, so Pomsy Ferrow started a new one: pair your iPhones again. "
    "The old list was kept as ";
// The name phones see when the system gives this computer no name at all.
inline constexpr std::string_view fallbackHomeName = "Linux";

// The app without its window (a service's journal reads these lines).
inline constexpr std::string_view noDisplay = "The display can't be reached; Pomsy Ferrow runs without its window.";
// The program with the window is missing or does not start (its path and the reason between).
inline constexpr std::string_view noWindowProgram = "Pomsy Ferrow's window couldn't be started (";  // + path + ": " + reason
inline constexpr std::string_view noWindowProgramEnd = "); Pomsy Ferrow runs without its window.";
// Why the program with the window ended while it opened the display (the reasons of the line above).
inline constexpr std::string_view windowDisplayFailed = "it couldn't open the display";
inline constexpr std::string_view windowDisplayTimedOut = "the display didn't answer in time";
inline constexpr std::string_view windowCrashed = "it ended with signal ";  // + number + windowCrashedEnd
inline constexpr std::string_view windowCrashedEnd = " while opening the display";
inline constexpr std::string_view headlessScanCode = "Scan this code with Pomsy on your iPhone:";
// Said under "Ready. Pair your iPhone to start." while no phone is paired.
inline constexpr std::string_view headlessHowToPair =
    "To pair an iPhone, run: pomsy-ferrow --pair (it shows a pairing code, also while Pomsy Ferrow is "
    "already running).";
inline constexpr std::string_view headlessListening = "Listening for iPhones on port ";  // + port + "."

// One app per user: what a later start says.
inline constexpr std::string_view alreadyRunning = "Pomsy Ferrow is already running (process ";  // + id + ")."
inline constexpr std::string_view runningWithoutWindow = "Pomsy Ferrow is already running without a window.";
// The window and the tray: the home panel, the pairing card, the banners and the phone cards. A
// name, number or version is inserted where a text ends or begins with a space.
namespace ui {
inline constexpr std::string_view windowTitle = "Pomsy Ferrow";
inline constexpr std::string_view versionPrefix = "v";  // + version
inline constexpr std::string_view upToDate = "Up to date";
inline constexpr std::string_view available = " available";  // version +
inline constexpr std::string_view checking = "Checking…";
inline constexpr std::string_view checkForUpdates = "Check for updates";
inline constexpr std::string_view backupFolder = "Backup folder";
inline constexpr std::string_view show = "Show";
inline constexpr std::string_view change = "Change…";
inline constexpr std::string_view iPhones = "iPhones";
inline constexpr std::string_view pairAnother = "Pair another";
inline constexpr std::string_view noPhoneYet = "No iPhone paired yet.";
inline constexpr std::string_view pairInvitation =
    "Pair your iPhone once, and Pomsy backs up your photos to this computer over your Wi-Fi.";
inline constexpr std::string_view pairAnIPhone = "Pair an iPhone";
inline constexpr std::string_view recentActivity = "Recent activity";
inline constexpr std::string_view preferences = "Preferences";
inline constexpr std::string_view stayAwakeTitle = "Stay awake for backups while plugged in";
inline constexpr std::string_view openAtLogin = "Open at login";
inline constexpr std::string_view footerTray =
    "Close this window and Pomsy Ferrow keeps running in the system tray, ready for backups.";
inline constexpr std::string_view footerNoTray =
    "Close this window and Pomsy Ferrow keeps running, ready for backups. Open Pomsy Ferrow again to see "
    "this window.";
inline constexpr std::string_view quit = "Quit";

// The stay-awake row's detail, by switch, power and whether the computer is a laptop.
inline constexpr std::string_view stayAwakeOff =
    "This computer may sleep, and then night-time backups wait until it's awake.";
inline constexpr std::string_view stayAwakeLaptop =
    "This computer stays awake so your iPhone can back up at night, as long as the lid is open. With the "
    "lid closed, a laptop sleeps and night-time backups wait.";
inline constexpr std::string_view stayAwakeDesktop =
    "This computer stays awake so your iPhone can back up at night. The screen can still turn off.";
inline constexpr std::string_view onBatteryLaptop =
    "On battery now: this computer may sleep. For night-time backups, keep it plugged in with the lid open.";
inline constexpr std::string_view onBatteryDesktop =
    "On battery now: this computer may sleep. Plug it in for night-time backups.";

// Unpairing on the desktop.
inline constexpr std::string_view unpair = "Unpair";
inline constexpr std::string_view unpairHelp = "Stop backing up this iPhone to this computer";
inline constexpr std::string_view unpairTitle = "Unpair ";  // + name + "?"
inline constexpr std::string_view unpairThisIPhone = "this iPhone";
inline constexpr std::string_view unpairMessage =
    "This iPhone stops backing up to this computer. The photos already backed up stay in the folder. You "
    "can pair it again any time.";
inline constexpr std::string_view cancel = "Cancel";

// The pairing card.
inline constexpr std::string_view pairYourIPhone = "Pair your iPhone";
inline constexpr std::string_view pairInstruction =
    "In Pomsy on your iPhone: Backup › Scan Pomsy Ferrow's code. Both need to be on the same Wi-Fi.";
inline constexpr std::string_view pairingCodeImage = "Pairing code for Pomsy on your iPhone";  // read by screen readers
inline constexpr std::string_view expiresIn = "Single-use code · expires in ";  // + mm:ss

// The update banner.
inline constexpr std::string_view updateReadyStart = "Pomsy Ferrow ";  // + version + updateReadyEnd
inline constexpr std::string_view updateReadyEnd = " is ready";
inline constexpr std::string_view updateTakesAMoment = "Takes a moment; closes and reopens automatically.";
inline constexpr std::string_view whatsNew = "What's new";
inline constexpr std::string_view hideNotes = "Hide";
inline constexpr std::string_view update = "Update";
inline constexpr std::string_view downloading = "Downloading Pomsy Ferrow ";  // + version + "…"
inline constexpr std::string_view installing = "Installing Pomsy Ferrow ";    // + version + "…"
inline constexpr std::string_view tryAgain = "Try again";

// The phone card and a running backup.
inline constexpr std::string_view pomsyApp = "Pomsy ";  // + app version
inline constexpr std::string_view seen = "seen ";       // + relative time
inline constexpr std::string_view pairedNoDetails = "Paired. Details appear when the iPhone connects.";
inline constexpr std::string_view filesReceived = " files received";  // count +
inline constexpr std::string_view library = "Library: ";              // + photos
inline constexpr std::string_view photos = " photos · ";              // + videos
inline constexpr std::string_view videos = " videos";
inline constexpr std::string_view backedUpHere = "Backed up here: ";  // + n + " of " + total
inline constexpr std::string_view of = " of ";
inline constexpr std::string_view lastBackup = " · last backup ";  // + relative time
inline constexpr std::string_view storage = "Storage: ";           // + used + " of " + total + " used"
inline constexpr std::string_view used = " used";
inline constexpr std::string_view free = " free";  // size +
inline constexpr std::string_view nearlyFull = " (nearly full)";
inline constexpr std::string_view separator = " · ";
inline constexpr std::string_view checkingBackup = "Checking backup";
inline constexpr std::string_view backingUp = "Backing up";
inline constexpr std::string_view fileChecked = " checked";  // "file " + n + " of " + total +
inline constexpr std::string_view file = "file ";
inline constexpr std::string_view item = "item ";

// Elapsed and remaining times.
inline constexpr std::string_view justNow = "just now";
inline constexpr std::string_view minAgo = " min ago";
inline constexpr std::string_view hAgo = " h ago";
inline constexpr std::string_view oneDayAgo = "1 day ago";
inline constexpr std::string_view daysAgo = " days ago";
inline constexpr std::string_view secondsLeft = "s left";  // "~" + n +
inline constexpr std::string_view hoursLeft = " h left";
inline constexpr std::string_view minLeft = " min left";
inline constexpr std::string_view hours = " h ";

// Byte sizes (decimal units).
inline constexpr std::string_view byte = " byte";
inline constexpr std::string_view bytes = " bytes";

// The folder chooser.
inline constexpr std::string_view useThisFolder = "Use this folder";
inline constexpr std::string_view chooseFolderTitle = "Choose the backup folder";
inline constexpr std::string_view chooseFolderMessage = "Choose where Pomsy Ferrow keeps your iPhone's photos and videos.";
// An activity line when the desktop's folder chooser ended without a folder Pomsy Ferrow can use:
// folderNotChanged + one of the chooser... reasons + ".".
inline constexpr std::string_view folderNotChanged = "Backup folder not changed: the folder chooser ";
inline constexpr std::string_view chooserNotLocal = "gave a folder that isn't on this computer";
inline constexpr std::string_view chooserBadAddress = "gave an address that isn't a folder's";
inline constexpr std::string_view chooserTooLong = "gave a folder path that is too long";
inline constexpr std::string_view chooserNoFolder = "gave no folder";
inline constexpr std::string_view chooserTooMany = "gave more folders than one";
inline constexpr std::string_view chooserEnded = "closed without an answer";
inline constexpr std::string_view chooserGone = "stopped while it was open";

// The tray icon's menu.
inline constexpr std::string_view openApp = "Open Pomsy Ferrow";
}  // namespace ui

// quen-phone, the command-line phone (tools/). Words that start a result line, then messages.
namespace phone {
inline constexpr std::string_view usage =
    "Usage: quen-phone [--state FILE] [--address HOST:PORT] [--timeout SECONDS] COMMAND [ARGS]\n"
    "\n"
    "Commands:\n"
    "  pair PAYLOAD [--name NAME]       pair with the desktop whose code is PAYLOAD (\"quen://pair?d=...\",\n"
    "                                   or - to read it from standard input)\n"
    "  hello [--proof-from PAYLOAD]     connect, say hello (with a pairing proof) and print the answer\n"
    "  backup DIR [--sent-after] [--keep-folders] [--connections N] [--rate RATE]\n"
    "                                   offer every regular file under DIR; --sent-after sends each\n"
    "                                   fingerprint after the data; --keep-folders sends sub-folders;\n"
    "                                   --connections N offers over N connections at once (default 1);\n"
    "                                   --rate RATE sends at most RATE bytes a second over each\n"
    "                                   connection, like a phone on Wi-Fi (such as 40MiB; K, M, G, KiB,\n"
    "                                   MiB, GiB)\n"
    "  check [PATH...]                  ask whether backed-up files are there (all recorded ones by default)\n"
    "  verify [PATH...]                 ask whether backed-up files are intact\n"
    "  catalog [--device NAME]          list the files of a device folder\n"
    "  thumbs [PATH...] [--device NAME] [-o DIR] [--force]\n"
    "                                   save previews as JPEG files in DIR (default: .)\n"
    "  fetch PATH [--device NAME] -o FILE [--force]\n"
    "                                   fetch a stored file back\n"
    "  info [--system TEXT] [--app TEXT] [--photos N] [--videos N] [--backed-up N] [--total N]\n"
    "       [--storage-total BYTES] [--storage-free BYTES] [--last-backup SECONDS]\n"
    "       [--run DONE/TOTAL] [--run-bytes DONE/TOTAL] [--verifying]\n"
    "                                   send a status report (made-up values unless given)\n"
    "  unpair                           ask the desktop to forget this phone, and forget it here\n"
    "\n"
    "The state file (default $XDG_DATA_HOME/quen-phone/state.json) keeps this phone's keys, the\n"
    "paired desktop, the receipts of backed-up files and their fingerprints (a file that has not\n"
    "changed is not read again to offer it).\n"
    "Exit status: 0 done, 1 some files failed or are not there, 2 bad input, 3 the desktop or the\n"
    "link failed, 4 a local file or the state file failed.\n";
inline constexpr std::string_view stored = "stored";
inline constexpr std::string_view alreadyThere = "already there";
inline constexpr std::string_view failed = "failed";
inline constexpr std::string_view notSent = "not sent";
inline constexpr std::string_view present = "present";
inline constexpr std::string_view absent = "absent";
inline constexpr std::string_view noPreview = "no preview";
inline constexpr std::string_view notPaired = "This phone isn't paired with a desktop. Pair it first: quen-phone pair PAYLOAD";
inline constexpr std::string_view noRecords = "No backed-up files are recorded yet.";
inline constexpr std::string_view noRecordOf = "No backed-up file is recorded as ";  // + path
inline constexpr std::string_view cannotReach = "Couldn't reach the desktop: ";      // + detail
inline constexpr std::string_view closedByDesktop =
    "The desktop closed the connection. If it no longer knows this phone, pair again with a new code.";
inline constexpr std::string_view refusedNotPaired = "The desktop doesn't know this phone. Pair again with a new code.";
inline constexpr std::string_view refusedUnpaired = "This phone was removed on the desktop. Pair again with a new code.";
inline constexpr std::string_view refusedNotWritable = "The desktop can't write to its backup folder.";
inline constexpr std::string_view refusedDiskFull = "The desktop's disk is full.";
inline constexpr std::string_view refusedDamaged = "The desktop found the data damaged.";
inline constexpr std::string_view refusedMissing = "The desktop has no such file.";
inline constexpr std::string_view refusedOther = "The desktop refused: ";        // + reason
inline constexpr std::string_view linkFailed = "The link to the desktop failed: ";  // + error
inline constexpr std::string_view badReceipt = "The desktop's receipt doesn't check: ";  // + detail
inline constexpr std::string_view wrongHome = "Another desktop answered: ";         // + detail
inline constexpr std::string_view badReply = "The desktop's answer isn't usable: "; // + detail
inline constexpr std::string_view damagedData = "The fetched data is damaged: ";     // + detail
inline constexpr std::string_view badPayload = "That isn't a pairing code: ";       // + detail
inline constexpr std::string_view badAddress = "That isn't an address (HOST:PORT): ";  // + text
inline constexpr std::string_view exists = " exists already (use --force to replace it)";  // path +
inline constexpr std::string_view pairedWith = "Paired with ";                      // + name
inline constexpr std::string_view unpairedFrom = "Unpaired from ";                  // + name
inline constexpr std::string_view infoSent = "Sent a status report.";
inline constexpr std::string_view summaryStored = " stored, ";              // n +
inline constexpr std::string_view summaryAlreadyThere = " already there, ";  // n +
inline constexpr std::string_view summaryFailed = " failed";                // n +
inline constexpr std::string_view summaryHashed = " (";                    // + n +
inline constexpr std::string_view summaryHashedEnd = " read to take their fingerprint)";
}  // namespace phone

}  // namespace quen::texts
