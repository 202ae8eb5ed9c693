// The fixed lines the updater prints on its console: the notices, five times each
// (print_notice), the manifest's read error and the record's line. They are an interface kept
// byte for byte: scripts on devices in the field match these very lines, spelling included
// ("firware" is how the devices have always said it). update/outcomes.h tells which run prints
// which.
#ifndef MTD_UPDATE_UPDATE_NOTICES_H_
#define MTD_UPDATE_UPDATE_NOTICES_H_

constexpr const char* kMissingManifestNotice = "missing manifest.xml!!!";
constexpr const char* kAlreadyUpdatedNotice = "firmware had already update!!!";
constexpr const char* kChecksumErrorNotice = "update file checksum error!!!";
constexpr const char* kWriteErrorNotice = "write new firware error!!!";

// Three times when manifest.xml gives no document (read_run_manifest): it cannot be read, or
// it is no well-formed XML.
constexpr const char* kManifestReadErrorLine = "read_xml error(manifest.xml)!!!";

// Once in every run that reads the record, with the recorded text escaped in place of %s.
constexpr char kRecordedChecksumLine[] = "get_mtd_firmware_checksum(%s)\n";

#endif  // MTD_UPDATE_UPDATE_NOTICES_H_
