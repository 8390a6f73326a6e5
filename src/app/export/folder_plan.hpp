// Where each file of a folder share goes below the share's folder. The
// receiver makes every piece of a sender's name safe on its own, so two
// items can end up with one name ("x?" and "x_/y.txt"); each then takes the
// next free name, folders as well as files, except that two folders of one
// name are one folder.
#pragma once

#include <string>
#include <vector>

#include "app/export/layout.hpp"
#include "base/error.hpp"

namespace zof::app {

// The relative path ("/"-joined) for every file, in order, no two equal and
// none below another. The files' paths must be safe entry names. Failures:
// "could not find a free file name after 100 attempts", "could not find a
// free folder name after 100 attempts".
Result<std::vector<std::string>> plan_folder(const std::vector<FileEntry>& files);

}  // namespace zof::app
