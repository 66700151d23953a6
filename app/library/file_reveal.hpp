#pragma once
// Showing a file in the desktop's file manager: the FileManager1 D-Bus interface selects it in
// its folder; without one answering, the folder itself is opened.
#include <filesystem>
#include <string>

#include "runtime/result.hpp"

namespace quorvane::library {

struct RevealPrograms {
  std::string gdbus;     // default: find_tool("gdbus")
  std::string xdg_open;  // default: find_tool("xdg-open")
};
RevealPrograms default_reveal_programs();

// "file://" + the percent-encoded absolute path.
std::string file_uri(const std::filesystem::path& path);

// Asks FileManager1.ShowItems for the file; when that call fails, opens the parent folder with
// xdg-open. A program that cannot be started or waited for, or an xdg-open that opened nothing
// (a status other than 0), is an error "couldn't open the file manager: {}".
Status reveal_in_file_manager(const std::filesystem::path& path, const RevealPrograms& programs);
Status reveal_in_file_manager(const std::filesystem::path& path);

}  // namespace quorvane::library
