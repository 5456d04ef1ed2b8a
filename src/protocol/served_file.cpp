// From a requested name to the path opened, the name check and the open of a served file.
#include "protocol/served_file.h"

#include "platform/neighbour.h"
#include "protocol/name_rules.h"
#include "state/console.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

namespace sorvel {

namespace {

bool isSeparator(char c) {
    return c == '/' || c == '\\';
}

// The client's directory below the root, "/192.0.2.5" or "/01-02-03-04-aa-bb", where -client-root
// asks for one and it is a directory; "" otherwise, and for a client the neighbour table has
// no entry of (one not on a local network).
void clientDirectory(const Connection& conn, char* directory, std::size_t capacity) {
    directory[0] = '\0';
    const ServerConfig& settings = *conn.context->settings;
    char client[addressTextCapacity];
    if (settings.clientRoot == ClientRoot::Address) {
        formatAddress(conn.peer, client, sizeof client);
    } else if (settings.clientRoot == ClientRoot::LinkAddress) {
        LinkAddress link{};
        if (!lookupNeighbour(conn.context->neighbourTable, conn.local.interfaceIndex, conn.peer,
                             link)) {
            return;
        }
        formatLinkAddress(link, client, sizeof client);
    } else {
        return;
    }
    char path[pathCapacity];
    const int joined = std::snprintf(path, sizeof path, "%s/%s", settings.rootDir, client);
    struct stat status {};
    if (joined > 0 && static_cast<std::size_t>(joined) < sizeof path && stat(path, &status) == 0 &&
        S_ISDIR(status.st_mode)) {
        std::snprintf(directory, capacity, "/%s", client);
    }
}

// The name the rules give, `fileName` itself when there are none or they leave it; nullptr
// when they refuse it (`refused` set) or fail on it.
const char* mappedName(Connection& conn, const char* fileName, char* rewritten, bool& refused) {
    refused = false;
    const ServeContext& context = *conn.context;
    if (context.nameRules == nullptr) {
        return fileName;
    }
    switch (mapName(*context.nameRules, *context.matchSpace, fileName, conn.peer, rewritten,
                    mappedNameCapacity)) {
    case NameMapping::Unchanged:
        return fileName;
    case NameMapping::Rewritten:
        VERBOSE_LINE(conn.client, "Remapped '%s' to '%s'\n", shownText(fileName).text(),
                     shownText(rewritten).text());
        return rewritten;
    case NameMapping::Refused:
        refused = true;
        return nullptr;
    case NameMapping::Failed:
        return nullptr;
    }
    return nullptr;
}

} // namespace

RequestedPath resolveRequestedPath(Connection& conn, const char* fileName) {
    const ServerConfig& settings = *conn.context->settings;
    char rewritten[mappedNameCapacity];
    bool refused = false;
    const char* name = mappedName(conn, fileName, rewritten, refused);
    // A name refused or climbing out of the root is shown as the client sent it.
    const bool climbs = name == nullptr || hasParentComponent(name);
    char folded[mappedNameCapacity];
    if (climbs) {
        name = fileName;
    } else if (settings.windowsNames) {
        mapWindowsName(name, folded);
        name = folded;
    }
    char directory[addressTextCapacity + 1];
    clientDirectory(conn, directory, sizeof directory);
    const int joined = std::snprintf(conn.filePath, sizeof conn.filePath, "%s%s/%s",
                                     settings.rootDir, directory, name);
    if (refused) {
        return RequestedPath::Refused;
    }
    if (climbs || joined < 0 || static_cast<std::size_t>(joined) >= pathCapacity) {
        return RequestedPath::Climbs;
    }
    return RequestedPath::Found;
}

// The terminating zero closes the last component just as a separator closes the others, so "a/.."
// is caught as well as "../a".
bool hasParentComponent(const char* name) {
    const char* component = name;
    for (const char* c = name;; ++c) {
        if (*c == '\0' || isSeparator(*c)) {
            // The length is tested first: "..b" is three long and passes, and both characters
            // compared lie before c.
            if (c - component == 2 && component[0] == '.' && component[1] == '.') {
                return true;
            }
            if (*c == '\0') {
                return false;
            }
            component = c + 1;
        }
    }
}

// Each byte gives exactly one byte, so the result is as long as the name.
void mapWindowsName(const char* name, char* mapped) {
    for (; *name != '\0'; ++name, ++mapped) {
        const char c = *name;
        *mapped = c == '\\' ? '/' : c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    }
    *mapped = '\0';
}

int openRegularFile(const char* path, std::int64_t& size) {
    // O_NONBLOCK keeps the open itself from waiting on a FIFO with no writer.
    const int file = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (file == -1) {
        return -1;
    }
    struct stat status {};
    // Asked of the descriptor, not the path, so type and size belong to the very file that was
    // opened, even if the path is replaced meanwhile.
    if (fstat(file, &status) != 0 || !S_ISREG(status.st_mode)) {
        static_cast<void>(close(file));
        return -1;
    }
    // Set only on success; a caller that gets -1 finds its size unchanged.
    size = status.st_size;
    return file;
}

} // namespace sorvel
