#pragma once
// Which local files the pages may load: what the system itself writes (history audio, chat
// images, temporary recordings) and the audio of stored records, wherever it lies. The shell
// resolves a request to its canonical path before asking.
#include <memory>

#include "shell/shell.h"
#include "support/paths.h"

namespace corvel::history {
class HistoryDb;
}

namespace corvel::app {

shell::LocalFilePredicate local_file_predicate(const support::Paths& paths,
                                               std::shared_ptr<history::HistoryDb> history);

}  // namespace corvel::app
