// The binary face of the shared library: the virtual-table layout applications were
// compiled against, the symbols it exports, and that it can be unloaded while its
// threads run.
#include <cxxabi.h>
#include <dirent.h>
#include <dlfcn.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <ace/Version.h>
#include <gtest/gtest.h>

#include "KtSdk.h"

namespace {

// ---------------------------------------------------------------- virtual-table order

// How the Itanium C++ ABI represents a pointer to a virtual member function: one plus
// the byte offset of its slot in the virtual table, and the this-adjustment.
struct MemberPointerRep {
    std::uintptr_t ptr;
    std::ptrdiff_t adj;
};

template <class M>
long slotOf(M member) {
    static_assert(sizeof(M) == sizeof(MemberPointerRep), "not an Itanium member pointer");
    MemberPointerRep rep;
    std::memcpy(&rep, &member, sizeof rep);
    if ((rep.ptr & 1) == 0 || rep.adj != 0) {
        return -1;  // not virtual, or not in the primary table
    }
    return static_cast<long>((rep.ptr - 1) / sizeof(void*));
}

// One virtual function declared after everything an interface has: it lands in the
// first slot after the interface's own, which tells where a trailing destructor ends.
template <class Interface>
struct Extended : Interface {
    virtual void probe() {}
};

struct SlotCase {
    const char* name;
    long slot;
    long expected;
};

#define KT_SLOT(expr, expected)       \
    SlotCase {                        \
#expr, slotOf(expr), expected \
    }

std::vector<SlotCase> slotCases() {
    using AddList = bool (IConference::*)(Sptr<REDO_ParticipantList>&);
    using AddOne = bool (IConference::*)(const std::string&, const std::string&);
    using TextRegister = int (ITextStream::*)(ITextStreamSubscriber*);
    using FileRegister = int (IFileStream::*)(IFileStreamSubscriber*);
    return {
        // Destructor first: complete and deleting destructor take slots 0 and 1.
        KT_SLOT(&IConferenceFactoryCreator::createConferenceFactory, 2),
        KT_SLOT(&IConferenceFactoryCreator::closeConferenceFactory, 3),
        KT_SLOT(&Extended<IConferenceFactoryCreator>::probe, 4),

        KT_SLOT(&IConferenceFactory::createConference, 0),
        KT_SLOT(&IConferenceFactory::joinConference, 1),
        KT_SLOT(&IConferenceFactory::terminateConference, 2),
        KT_SLOT(&IConferenceFactory::endConference, 3),
        KT_SLOT(&IConferenceFactory::registerSubscriber, 4),
        KT_SLOT(&IConferenceFactory::getSubscriber, 5),
        KT_SLOT(&IConferenceFactory::addConference, 6),
        KT_SLOT(&IConferenceFactory::removeConference, 7),
        KT_SLOT(&IConferenceFactory::unregisterSubscriber, 8),
        // Destructor last: slots 9 and 10.
        KT_SLOT(&Extended<IConferenceFactory>::probe, 11),

        KT_SLOT(&IConference::getConfId, 2),
        KT_SLOT(&IConference::getServerAddr, 3),
        KT_SLOT(static_cast<AddList>(&IConference::addParticipant), 4),
        KT_SLOT(static_cast<AddOne>(&IConference::addParticipant), 5),
        KT_SLOT(&IConference::removeParticipant, 6),
        KT_SLOT(&IConference::listParticipants, 7),
        KT_SLOT(&IConference::createTextStream, 8),
        KT_SLOT(&IConference::createFileStream, 9),
        KT_SLOT(&IConference::removeStream, 10),
        KT_SLOT(&IConference::registerSubscriber, 11),
        KT_SLOT(&IConference::unregisterSubscriber, 12),
        KT_SLOT(&Extended<IConference>::probe, 13),

        KT_SLOT(&IStream::getConfId, 2),
        KT_SLOT(&IStream::getStreamId, 3),
        KT_SLOT(&IStream::getType, 4),
        KT_SLOT(&IStream::getDir, 5),
        KT_SLOT(&IStream::keepAlive, 6),
        KT_SLOT(&Extended<IStream>::probe, 7),

        KT_SLOT(&ITextStream::getConfId, 2),
        KT_SLOT(&ITextStream::keepAlive, 6),
        KT_SLOT(&ITextStream::sendTextMessage, 7),
        KT_SLOT(static_cast<TextRegister>(&ITextStream::registerSubscriber), 8),
        KT_SLOT(&ITextStream::unregisterSubscriber, 9),
        KT_SLOT(&Extended<ITextStream>::probe, 10),

        KT_SLOT(&IFileStream::getConfId, 2),
        KT_SLOT(&IFileStream::keepAlive, 6),
        KT_SLOT(&IFileStream::sendFileBlock, 7),
        KT_SLOT(static_cast<FileRegister>(&IFileStream::registerSubscriber), 8),
        KT_SLOT(&IFileStream::unregisterSubscriber, 9),
        KT_SLOT(&Extended<IFileStream>::probe, 10),

        KT_SLOT(&IConferenceFactorySubscriber::onCreateConference, 0),
        KT_SLOT(&IConferenceFactorySubscriber::onJoinConference, 1),
        KT_SLOT(&IConferenceFactorySubscriber::onConferenceFailed, 2),
        KT_SLOT(&IConferenceFactorySubscriber::getSubscriberId, 3),
        KT_SLOT(&Extended<IConferenceFactorySubscriber>::probe, 6),

        KT_SLOT(&IConferenceSubscriber::onServerShutdown, 0),
        KT_SLOT(&IConferenceSubscriber::onConnectionTimeout, 1),
        KT_SLOT(&IConferenceSubscriber::onAddParticipant, 2),
        KT_SLOT(&IConferenceSubscriber::onParticipantAdded, 3),
        KT_SLOT(&IConferenceSubscriber::onParticipantRemoved, 4),
        KT_SLOT(&IConferenceSubscriber::onParticipantJoined, 5),
        KT_SLOT(&IConferenceSubscriber::onParticipantLeft, 6),
        KT_SLOT(&IConferenceSubscriber::onListParticipants, 7),
        KT_SLOT(&IConferenceSubscriber::onCreateTextStream, 8),
        KT_SLOT(&IConferenceSubscriber::onCreateFileStream, 9),
        KT_SLOT(&IConferenceSubscriber::onCommandFailed, 10),
        KT_SLOT(&Extended<IConferenceSubscriber>::probe, 13),

        KT_SLOT(&ITextStreamSubscriber::onReceiveTextMessage, 0),
        KT_SLOT(&Extended<ITextStreamSubscriber>::probe, 3),

        KT_SLOT(&IFileStreamSubscriber::onReceiveFileBlock, 0),
        KT_SLOT(&IFileStreamSubscriber::onReceiveFileNotify, 1),
        KT_SLOT(&IFileStreamSubscriber::onSendFileBlock, 2),
        KT_SLOT(&Extended<IFileStreamSubscriber>::probe, 5),

        // Since 1.2.
        KT_SLOT(&IFileTransfers::sendFile, 0),
        KT_SLOT(&IFileTransfers::sendBuffer, 1),
        KT_SLOT(&IFileTransfers::accept, 2),
        KT_SLOT(&IFileTransfers::acceptInto, 3),
        KT_SLOT(&IFileTransfers::acceptTo, 4),
        KT_SLOT(&IFileTransfers::decline, 5),
        KT_SLOT(&IFileTransfers::cancel, 6),
        KT_SLOT(&Extended<IFileTransfers>::probe, 9),

        KT_SLOT(&IFileTransferSubscriber::onOffer, 0),
        KT_SLOT(&IFileTransferSubscriber::onProgress, 1),
        KT_SLOT(&IFileTransferSubscriber::onPeerAnswer, 2),
        KT_SLOT(&IFileTransferSubscriber::onPeerResult, 3),
        KT_SLOT(&IFileTransferSubscriber::onFinished, 4),
        KT_SLOT(&Extended<IFileTransferSubscriber>::probe, 7),

        KT_SLOT(&IFileTransferSink::write, 0),
        KT_SLOT(&IFileTransferSink::close, 1),
        KT_SLOT(&Extended<IFileTransferSink>::probe, 4),
    };
}

#undef KT_SLOT

// Loading and unloading an instrumented library is the sanitizer runtimes' business:
// they keep threads and allocations of their own across dlclose, which these tests
// would count against the library. The plain build runs them.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define KT_SKIP_UNDER_SANITIZER() GTEST_SKIP() << "not meaningful in a sanitizer build"
#else
#define KT_SKIP_UNDER_SANITIZER() \
    do {                          \
    } while (0)
#endif

TEST(AbiTest, VirtualTablesKeepTheDeclaredOrder) {
    for (const SlotCase& c : slotCases()) {
        EXPECT_EQ(c.expected, c.slot) << c.name;
    }
}

// ---------------------------------------------------------------- exported symbols

// The version node of every export; applications linked against the library record it.
constexpr const char* kVersionNode = "KTSDK_1.0";
// Entry points added later carry the node of their release, so a program using one is
// refused at load time by a library that lacks it.
struct LaterNode {
    const char* node;
    std::vector<const char*> entryPoints;
};
const LaterNode kLaterNodes[] = {
    {"KTSDK_1.1", {"KtSdk_SetTls"}},
    {"KTSDK_1.2",
     {"KtSdk_SetResume", "KtSdk_SetConnectionSubscriber", "KtSdk_ReasonText", "KtSdk_FailureReason",
      "KtSdk_FailureDetail", "KtSdk_OpenFileTransfers", "KtSdk_CloseFileTransfers",
      "KtSdk_TransferResultText"}},
};

// The node an export must carry.
std::string nodeOf(const std::string& mangled) {
    for (const LaterNode& later : kLaterNodes) {
        for (const char* name : later.entryPoints) {
            if (mangled == name) {
                return later.node;
            }
        }
    }
    return kVersionNode;
}

// The extern "C" entry points, by name.
const char* const kEntryPoints[] = {"OpenConferenceFactoryCreator",
                                    "CloseConferenceFactoryCreator",
                                    "KtSdk_SetLogLevel",
                                    "KtSdk_GetLogLevel",
                                    "KtSdk_SetLogSink",
                                    "KtSdk_GetVersion",
                                    "KtSdk_ErrorText"};

// The library as an application loads it, closed again at the end of the scope.
struct Loaded {
    Loaded() : handle(dlopen(KTSDK_SO_PATH, RTLD_NOW | RTLD_LOCAL)) {}
    ~Loaded() {
        if (handle != nullptr) {
            dlclose(handle);
        }
    }
    Loaded(const Loaded&) = delete;
    Loaded& operator=(const Loaded&) = delete;
    void* handle;
};

TEST(AbiTest, EntryPointsAreFoundAndInternalsAreNot) {
    KT_SKIP_UNDER_SANITIZER();
    Loaded lib;
    ASSERT_NE(nullptr, lib.handle) << dlerror();
    std::vector<const char*> exported(std::begin(kEntryPoints), std::end(kEntryPoints));
    exported.insert(exported.end(),
                    {"_ZN19KT_ConferenceFacade8instanceEv", "_ZN19KT_ConferenceFacade4initEv",
                     "_ZN19KT_ConferenceFacade4finiEv"});
    for (const char* name : exported) {
        EXPECT_NE(nullptr, dlsym(lib.handle, name)) << name;
        // Where a program linked against this library will look for it.
        EXPECT_NE(nullptr, dlvsym(lib.handle, name, kVersionNode)) << name << "@" << kVersionNode;
    }
    for (const LaterNode& later : kLaterNodes) {
        for (const char* name : later.entryPoints) {
            EXPECT_NE(nullptr, dlvsym(lib.handle, name, later.node)) << name << "@" << later.node;
            EXPECT_EQ(nullptr, dlvsym(lib.handle, name, kVersionNode))
                << name << "@" << kVersionNode;
        }
    }
    for (const char* name : {
             // KT_Conference::KT_Conference(char const*, int, char const*,
             // IConferenceFactory*, std::string const&)
             "_ZN13KT_ConferenceC1EPKciS1_P18IConferenceFactoryRKNSt7__cxx1112basic_"
             "stringIcSt11char_traitsIcESaIcEEE",
             "_ZN13KT_ConferenceC2EPKciS1_P18IConferenceFactoryRKNSt7__cxx1112basic_"
             "stringIcSt11char_traitsIcESaIcEEE",
             "_ZN13KT_Conference10putCommandEiP14KT_CommandAttr",
             "_ZN11KT_Listener8instanceEv",
             "_Z14parseLoginRespRKNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEERS4_",
             "_ZTV13KT_Conference",
         }) {
        EXPECT_EQ(nullptr, dlsym(lib.handle, name)) << name;
    }
}

std::string demangle(const std::string& name) {
    int status = 0;
    char* text = abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status);
    if (status != 0 || text == nullptr) {
        return name;
    }
    std::string out(text);
    std::free(text);
    return out;
}

struct DynamicSymbol {
    char type;            // nm's letter: T, W, V, D, u ... (A for a version node itself)
    std::string name;     // mangled
    std::string version;  // the version node it is bound to, empty when none
};

// Every defined dynamic symbol of the library.
std::vector<DynamicSymbol> definedDynamicSymbols() {
    std::vector<DynamicSymbol> symbols;
    FILE* pipe =
        popen("nm -D --defined-only --with-symbol-versions '" KTSDK_SO_PATH "' 2>/dev/null", "r");
    if (pipe == nullptr) {
        return symbols;
    }
    char line[4096];
    while (std::fgets(line, sizeof line, pipe) != nullptr) {
        std::string text(line);
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
            text.pop_back();
        }
        // "<address> <type> <name>"
        const size_t first = text.find(' ');
        const size_t last = text.rfind(' ');
        if (first != std::string::npos && last == first + 2 && last + 1 < text.size()) {
            // "name@@NODE" for the default version, "name@NODE" for an older one.
            std::string name = text.substr(last + 1);
            std::string version;
            const size_t at = name.find('@');
            if (at != std::string::npos) {
                version = name.substr(name.find_first_not_of('@', at));
                name.erase(at);
            }
            symbols.push_back({text[first + 1], name, version});
        }
    }
    pclose(pipe);
    return symbols;
}

bool contains(const std::string& text, const char* part) {
    return text.find(part) != std::string::npos;
}

// Internal classes appear in an exported symbol only through an exported class's name
// that happens to start with theirs.
bool namesInternalClass(const std::string& demangled) {
    static const char* const internals[] = {
        "KT_Conference", "KT_Connection", "KT_CtrlConnection", "KT_DataConnection", "KT_Listener",
        "KT_TextStream", "KT_FileStream", "REDO_Message",      "OV_LogManager",     "OV_Trace",
        "KT_Command",    "KT_Tuning",     "KT_Configuration",  "KT_FileTransfers",  "KT_Transfer"};
    std::string text = demangled;
    for (size_t at = text.find("KT_ConferenceFacade"); at != std::string::npos;
         at = text.find("KT_ConferenceFacade")) {
        text.replace(at, std::strlen("KT_ConferenceFacade"), "FACADE");
    }
    for (const char* internal : internals) {
        if (contains(text, internal)) {
            return true;
        }
    }
    return false;
}

bool isPublic(const std::string& mangled, const std::string& demangled) {
    for (const char* name : kEntryPoints) {
        if (mangled == name) {
            return true;
        }
    }
    if (nodeOf(mangled) != kVersionNode) {
        return true;
    }
    static const char* const publicClasses[] = {"KT_ConferenceFacade", "BaseData", "PageMessage",
                                                "REDO_Participant"};
    for (const char* name : publicClasses) {
        if (contains(demangled, name)) {
            return true;
        }
    }
    return false;
}

// Inline and template code of the standard library and ACE that the compiler emits with
// default visibility whatever the library's own setting.
bool isDependencyInstantiation(const std::string& demangled) {
    return contains(demangled, "std::") || contains(demangled, "ACE_") ||
           contains(demangled, "__gnu_cxx");
}

TEST(AbiTest, OnlyThePublicSurfaceIsExported) {
    const std::vector<DynamicSymbol> symbols = definedDynamicSymbols();
    ASSERT_FALSE(symbols.empty()) << "nm -D found no symbols in " KTSDK_SO_PATH;

    size_t dependency = 0;
    std::string unique;
    std::set<std::string> nodes;
    for (const DynamicSymbol& symbol : symbols) {
        if (symbol.type == 'A') {
            nodes.insert(symbol.name);  // a node's own definition
            continue;
        }
        const std::string demangled = demangle(symbol.name);
        EXPECT_EQ(nodeOf(symbol.name), symbol.version) << "version of " << demangled;
        EXPECT_FALSE(namesInternalClass(demangled)) << "exported: " << demangled;
        if (isPublic(symbol.name, demangled)) {
            continue;
        }
        EXPECT_TRUE(isDependencyInstantiation(demangled)) << "unexpected export: " << demangled;
        ++dependency;
        if (symbol.type == 'u') {
            unique += "  " + demangled + "\n";
        }
    }
    EXPECT_EQ(1u, nodes.count(kVersionNode)) << "no version node " << kVersionNode;
    std::vector<const char*> entryPoints(std::begin(kEntryPoints), std::end(kEntryPoints));
    for (const LaterNode& later : kLaterNodes) {
        EXPECT_EQ(1u, nodes.count(later.node)) << "no version node " << later.node;
        entryPoints.insert(entryPoints.end(), later.entryPoints.begin(), later.entryPoints.end());
    }
    for (const char* name : entryPoints) {
        bool found = false;
        for (const DynamicSymbol& s : symbols) {
            found = found || s.name == name;
        }
        EXPECT_TRUE(found) << name;
    }
    // Shown, not judged: the dependencies' exports are the toolchain's doing. Unique
    // (STB_GNU_UNIQUE) ones are named because they keep the library from being unloaded.
    std::printf("%zu exported symbols, %zu of them from std or ACE code\n", symbols.size(),
                dependency);
    if (!unique.empty()) {
        std::printf("unique symbols:\n%s", unique.c_str());
    }
}

// ---------------------------------------------------------------- unloading

size_t threadCount() {
    size_t n = 0;
    if (DIR* dir = opendir("/proc/self/task")) {
        while (dirent* entry = readdir(dir)) {
            if (entry->d_name[0] != '.') {
                ++n;
            }
        }
        closedir(dir);
    }
    return n;
}

bool libraryMapped() {
    std::ifstream maps("/proc/self/maps");
    std::string line;
    const std::string path = KTSDK_SO_PATH;
    const std::string base = path.substr(path.rfind('/') + 1);
    while (std::getline(maps, line)) {
        if (contains(line, base.c_str())) {
            return true;
        }
    }
    return false;
}

bool pollUntil(bool (*pred)(size_t), size_t arg, std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!pred(arg)) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// Child exit codes: 0 when the library unloaded cleanly, 10 to 16 for the step that
// failed, or 20 plus the CHILD_AFTER_* bits of what dlclose left behind.
enum ChildResult {
    CHILD_OK = 0,
    CHILD_DLOPEN = 10,
    CHILD_SYMBOL = 11,
    CHILD_CREATOR = 12,
    CHILD_FACTORY = 13,
    CHILD_INIT = 14,
    CHILD_NO_THREADS = 15,
    CHILD_DLCLOSE = 16,
    CHILD_AFTER = 20,
    CHILD_AFTER_THREADS_LEFT = 1,
    CHILD_AFTER_STILL_MAPPED = 2,
};

// Loads the library, starts its reactor and worker threads, unloads it and returns what
// the process looks like afterwards. Runs in a child process: a crash after the unload
// must not take the test program with it.
int loadRunAndUnload(bool aceLoadedFirst) {
    // An application that uses ACE itself has it loaded before the library.
    if (aceLoadedFirst && dlopen("libACE-" ACE_VERSION ".so", RTLD_NOW | RTLD_GLOBAL) == nullptr) {
        return CHILD_DLOPEN;
    }
    const size_t before = threadCount();
    void* handle = dlopen(KTSDK_SO_PATH, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        return CHILD_DLOPEN;
    }
    using OpenFn = IConferenceFactoryCreator* (*)();
    using InstanceFn = KT_ConferenceFacade* (*)();
    // A non-virtual member function takes the object as its first argument.
    using InitFn = int (*)(KT_ConferenceFacade*);
    auto open = reinterpret_cast<OpenFn>(dlsym(handle, "OpenConferenceFactoryCreator"));
    auto instance =
        reinterpret_cast<InstanceFn>(dlsym(handle, "_ZN19KT_ConferenceFacade8instanceEv"));
    auto init = reinterpret_cast<InitFn>(dlsym(handle, "_ZN19KT_ConferenceFacade4initEv"));
    if (open == nullptr || instance == nullptr || init == nullptr) {
        return CHILD_SYMBOL;
    }
    IConferenceFactoryCreator* creator = open();
    if (creator == nullptr) {
        return CHILD_CREATOR;
    }
    if (creator->createConferenceFactory("u", "p") == nullptr) {
        return CHILD_FACTORY;
    }
    KT_ConferenceFacade* facade = instance();
    if (facade == nullptr || init(facade) != 0) {
        return CHILD_INIT;
    }
    // The reactor thread and the two workers.
    if (threadCount() < before + 3) {
        return CHILD_NO_THREADS;
    }
    // The application forgets to close anything: unloading must still end the threads.
    if (dlclose(handle) != 0) {
        return CHILD_DLCLOSE;
    }
    int left = 0;
    if (!pollUntil([](size_t n) { return threadCount() <= n; }, before, std::chrono::seconds(10))) {
        left |= CHILD_AFTER_THREADS_LEFT;
    }
    if (libraryMapped()) {
        left |= CHILD_AFTER_STILL_MAPPED;
    }
    return left == 0 ? CHILD_OK : CHILD_AFTER + left;
}

class UnloadTest : public ::testing::TestWithParam<bool> {};

TEST_P(UnloadTest, EndsTheLibraryThreadsAndUnmapsIt) {
    KT_SKIP_UNDER_SANITIZER();
    std::fflush(nullptr);
    const pid_t child = fork();
    ASSERT_NE(-1, child);
    if (child == 0) {
        _exit(loadRunAndUnload(GetParam()));
    }
    int status = 0;
    pid_t done = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while ((done = waitpid(child, &status, WNOHANG)) == 0 &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (done == 0) {
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
        FAIL() << "the child did not finish within 20 s (unload hangs)";
    }
    ASSERT_EQ(child, done);
    ASSERT_FALSE(WIFSIGNALED(status)) << "the child died of signal " << WTERMSIG(status);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(CHILD_OK, WEXITSTATUS(status))
        << "10 dlopen, 11 symbol, 12 creator, 13 factory, 14 init, 15 no threads, 16 dlclose; "
           "after dlclose: 21 threads left, 22 library still mapped, 23 both";
}

INSTANTIATE_TEST_SUITE_P(Hosts, UnloadTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "AceAlreadyLoaded" : "AceLoadedWithTheLibrary";
                         });

}  // namespace
