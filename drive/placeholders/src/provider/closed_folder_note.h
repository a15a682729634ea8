// The note left in the drive folder while the program is not running: with the mount gone the folder
// is empty, and without a word a user would take the files for lost.
#pragma once

#include <filesystem>
#include <string>

namespace velmora::provider {

inline constexpr const char* kClosedFolderNoteName = "Where are my files - Kossam.txt";

std::string closed_folder_note_text(const std::filesystem::path& kept_in);

// Writes the note into `root` once the mount has gone, only where the folder is empty (a folder that
// still holds anything is no unmounted drive folder).
void leave_closed_folder_note(const std::filesystem::path& root, const std::filesystem::path& kept_in);

// Removes the note before the folder is used again; a user's own file of that name (other bytes) stays.
void remove_closed_folder_note(const std::filesystem::path& root);

}  // namespace velmora::provider
