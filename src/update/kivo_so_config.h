// The plug-in version record "so_config.json": for each model id the version
// of its installed conversion library ("ver", three numbers with an optional
// leading "V"/"v") and, after a targeted release, that release's number
// ("specialVer"). Loaded at start-up, rewritten after every change (a power
// cut leaves the old or the new record), read by the release-notice handler.
//
// Thread-safe: readers copy values out under the record's lock; a change
// prints the record under the lock and writes the file after releasing it,
// writers taking turns so that the last change is the one on disk.
#pragma once

#include <cstddef>

// Reads the record. A missing or unreadable file starts an empty record and
// saves it; an unparsable one (or one that is not a JSON object) starts an
// empty record in memory and leaves the file until the next change. 0 or -1
// (the file was unusable).
int kivo_so_config_load();
// Writes the record (formatted). 0 or -1.
int kivo_so_config_save();

// Copy the model's "ver" / "specialVer" into `dst` (`dst_size` bytes with the
// terminator). -1 when the model or the key is missing, not a string, or too
// long for `dst`.
int get_soVersion_by_mid(const char* mid, char* dst, size_t dst_size);
int get_soSpecialVer_by_mid(const char* mid, char* dst, size_t dst_size);

// Set the model's "ver" / "specialVer" (creating the entry or the key) and save
// the record. 0, -1 (not saved: the record in memory keeps the change and the
// next save writes it), -2 for a null argument.
int update_so_version(const char* mid, const char* ver);
int update_so_special_version(const char* mid, const char* ver);

// Compares two versions of three dot-separated integers, each with an
// optional leading "V"/"v": -1 (ver1 older), 0, 1 (ver1 newer); -2 when an
// argument is missing or not of that form.
int so_version_compare(const char* ver1, const char* ver2);

// True when `ver` is three dot-separated integers of at most nine digits
// each, with an optional leading "V"/"v" and nothing else.
bool so_version_valid(const char* ver);
