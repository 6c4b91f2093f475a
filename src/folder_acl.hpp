// The part of a folder's safety that its mode bits do not show: access
// control lists.
#pragma once

#include <string>

#include "common/error.hpp"

// Fails when the access control list of `folder` (not followed if a link)
// has an entry that allows adding, removing or renaming its entries or
// changing who controls it (root needs no entry, so any such entry is for
// another account): "an access control entry lets another account
// write to it". On macOS this reads the folder's extended ACL. Elsewhere it
// finds nothing: a POSIX ACL that grants another account write access turns
// on the group write bit, which the mode check already refuses.
Error checkFolderAcl(const std::string& folder);
