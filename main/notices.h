// The fixed notices the updater prints on its console, five times each (print_notice).
// They are an interface kept byte for byte: scripts on devices in the field match these very
// lines, spelling included ("firware" is how the devices have always said it).
#ifndef MTD_UPDATE_MAIN_NOTICES_H_
#define MTD_UPDATE_MAIN_NOTICES_H_

constexpr const char* kMissingManifestNotice = "missing manifest.xml!!!";
constexpr const char* kAlreadyUpdatedNotice = "firmware had already update!!!";
constexpr const char* kChecksumErrorNotice = "update file checksum error!!!";
constexpr const char* kWriteErrorNotice = "write new firware error!!!";

#endif  // MTD_UPDATE_MAIN_NOTICES_H_
