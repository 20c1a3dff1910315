// SPDX-License-Identifier: MIT
/* The diagnostic log shared by every module of the library. */
#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <time.h>

#include <new>

#include "kov/log.h"
#include "util/alloc.h"
#include "util/lock.h"
#include "util/log.h"
#include "util/thread_role.h"

static_assert(KOV_LOG_LEVEL_ERROR == KOV_LOG_ERROR && KOV_LOG_LEVEL_INFO == KOV_LOG_INFO &&
                  KOV_LOG_LEVEL_DEBUG == KOV_LOG_DEBUG,
              "the public levels are the ones the library logs at");

uint32_t gKovLogThreshold = 0;

// --- level and colour ---------------------------------------------------------

namespace {

pthread_once_t gLogStartOnce = PTHREAD_ONCE_INIT;
int gLogColour = 1;

// The initial threshold: KOV_LOG_LEVEL's name, case aside, or info lines and
// above when it is unset or names no level.
void ReadLevelFromEnvironment()
{
    struct Name {
        const char *name;
        uint32_t threshold;
    };
    static const Name kNames[] = {
        {"debug", KOV_LOG_LEVEL_DEBUG},
        {"info", KOV_LOG_LEVEL_INFO},
        {"error", KOV_LOG_LEVEL_ERROR},
        {"none", KOV_LOG_LEVEL_NONE},
    };
    uint32_t threshold = KOV_LOG_LEVEL_INFO;
    const char *value = getenv("KOV_LOG_LEVEL");
    if (value != nullptr) {
        for (const Name &n : kNames) {
            if (strcasecmp(value, n.name) == 0)
                threshold = n.threshold;
        }
    }
    __atomic_store_n(&gKovLogThreshold, threshold, __ATOMIC_RELAXED);
}

}  // namespace

extern "C" int KovLogStartWants(uint32_t level)
{
    // pthread_once orders the environment's threshold before every line that
    // passes here, and before any KovLogSetLevel.
    pthread_once(&gLogStartOnce, ReadLevelFromEnvironment);
    return level >= __atomic_load_n(&gKovLogThreshold, __ATOMIC_RELAXED);
}

extern "C" KOV_EXPORT void KovLogSetLevel(unsigned int threshold)
{
    // Reads the environment first, so that it can never override this call.
    pthread_once(&gLogStartOnce, ReadLevelFromEnvironment);
    __atomic_store_n(&gKovLogThreshold, static_cast<uint32_t>(threshold), __ATOMIC_RELAXED);
}

extern "C" KOV_EXPORT void KovLogSetColor(int enabled)
{
    __atomic_store_n(&gLogColour, enabled != 0 ? 1 : 0, __ATOMIC_RELAXED);
}

// --- the destination ----------------------------------------------------------

namespace {

// The destination is a generation: the handler and userData registered
// together (a null handler is standard output). Generation g's pair lives in
// gLogPairs[g % 2]; gLogSequence is 2g while g is current and 2g + 1 while
// the next pair is being written into the other entry, so a line never waits
// for a writer. A line checks after reading the pair that no later writer
// has begun on its entry, as a sequence lock does.
//
// Each call of a handler is counted in gLogCalls[g % kCallCounts] for the
// generation it took, from before it checks that g is still current until it
// returns; KovLogSetHandler waits until its old generation's count is 0. A
// count is shared with the generations kCallCounts apart, which can only
// lengthen a wait, never shorten it. A line takes no lock unless it ends the
// last call of a count while KovLogSetHandler waits, to wake it.
struct Pair {
    KovLogHandler handler;
    void *userData;
};
constexpr unsigned kCallCounts = 8;
static_assert((kCallCounts & (kCallCounts - 1)) == 0, "the counts divide the generations' range");

Pair gLogPairs[2];
uint32_t gLogSequence = 0;
unsigned long gLogCalls[kCallCounts];
// Writers of a new pair, one at a time; never held while waiting.
pthread_mutex_t gLogWriterLck = PTHREAD_MUTEX_INITIALIZER;
// The wait for a generation's last call.
pthread_mutex_t gLogIdleLck = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t gLogIdle = PTHREAD_COND_INITIALIZER;
// KovLogSetHandler calls waiting, changed under gLogIdleLck: a line that
// ends the last call of a count wakes them only when there are any.
unsigned long gLogWaiters = 0;

// Open while this thread runs the handler.
const kov::ThreadRole kInHandlerRole = {"log handler"};

bool InHandler()
{
    return kov::ThreadRoleScope::Find(kInHandlerRole) != nullptr;
}

uint32_t GenerationOf(uint32_t sequence) { return sequence >> 1; }

void EndCall(uint32_t generation)
{
    unsigned long *count = &gLogCalls[generation % kCallCounts];
    if (__atomic_sub_fetch(count, 1, __ATOMIC_SEQ_CST) != 0)
        return;
    if (__atomic_load_n(&gLogWaiters, __ATOMIC_SEQ_CST) == 0)
        return;
    kov::MutexGuard guard(&gLogIdleLck);
    pthread_cond_broadcast(&gLogIdle);
}

// Takes the destination of one line: true with the pair when it is a handler
// (the call is then counted under *generation until EndCall), false for
// standard output.
bool BeginCall(Pair *pair, uint32_t *generation)
{
    if (InHandler())
        return false;
    for (;;) {
        uint32_t seen = __atomic_load_n(&gLogSequence, __ATOMIC_ACQUIRE);
        uint32_t g = GenerationOf(seen);
        const Pair &entry = gLogPairs[g % 2];
        // The entry is read with acquire loads, so the sequence is read again
        // after them: a writer's release stores come after its odd step.
        if (__atomic_load_n(&entry.handler, __ATOMIC_ACQUIRE) == nullptr) {
            // Standard output needs no count; the pair must still be g's.
            if (__atomic_load_n(&gLogSequence, __ATOMIC_RELAXED) - 2 * g < 3)
                return false;
            continue;
        }
        __atomic_add_fetch(&gLogCalls[g % kCallCounts], 1, __ATOMIC_SEQ_CST);
        uint32_t now = __atomic_load_n(&gLogSequence, __ATOMIC_SEQ_CST);
        if (GenerationOf(now) == g) {
            pair->handler = __atomic_load_n(&entry.handler, __ATOMIC_ACQUIRE);
            pair->userData = __atomic_load_n(&entry.userData, __ATOMIC_ACQUIRE);
            // Generation g + 2's writer (sequence 2g + 3) rewrites this entry.
            if (__atomic_load_n(&gLogSequence, __ATOMIC_RELAXED) - 2 * g < 3) {
                *generation = g;
                if (pair->handler != nullptr)
                    return true;
                EndCall(g);
                return false;
            }
        }
        EndCall(g);  // replaced meanwhile: take the new destination
    }
}

void CallHandler(const Pair &pair, uint32_t generation, uint32_t level, const char *line)
{
    {
        kov::ThreadRoleScope inHandler(kInHandlerRole, nullptr);
        pair.handler(pair.userData, level, line);
    }
    EndCall(generation);
}

}  // namespace

extern "C" KOV_EXPORT void KovLogSetHandler(KovLogHandler handler, void *userData)
{
    uint32_t old;
    {
        kov::MutexGuard guard(&gLogWriterLck);
        old = GenerationOf(__atomic_load_n(&gLogSequence, __ATOMIC_RELAXED));
        Pair &entry = gLogPairs[(old + 1) % 2];
        // Odd: the entry is being rewritten, lines still reading it retry.
        // Release stores: a line that reads them also sees the odd step.
        __atomic_add_fetch(&gLogSequence, 1, __ATOMIC_RELAXED);
        __atomic_store_n(&entry.handler, handler, __ATOMIC_RELEASE);
        __atomic_store_n(&entry.userData, handler != nullptr ? userData : nullptr, __ATOMIC_RELEASE);
        __atomic_add_fetch(&gLogSequence, 1, __ATOMIC_SEQ_CST);
    }
    // From inside a handler the wait would include this thread's own call.
    if (InHandler())
        return;
    unsigned long *count = &gLogCalls[old % kCallCounts];
    // No deadline: the calls waited for are the application's handlers,
    // already running, and no lock of the library is held meanwhile.
    kov::MutexGuard guard(&gLogIdleLck);
    __atomic_add_fetch(&gLogWaiters, 1, __ATOMIC_SEQ_CST);
    while (__atomic_load_n(count, __ATOMIC_SEQ_CST) != 0)
        pthread_cond_wait(&gLogIdle, &gLogIdleLck);
    __atomic_sub_fetch(&gLogWaiters, 1, __ATOMIC_SEQ_CST);
}

// --- formatting -----------------------------------------------------------------

namespace {

constexpr size_t kLogBufferSize = 4096;
// Room for "[tag][time:<seconds>:<ms>]" in a line handed to a handler.
constexpr size_t kHeaderSize = 256;

// What a line of the level is wrapped in: errors red, info lines blue, debug
// lines plain; nothing when colour is off.
const char *ColourOf(uint32_t level)
{
    if (!__atomic_load_n(&gLogColour, __ATOMIC_RELAXED))
        return "";
    return level >= KOV_LOG_ERROR ? "\033[0;31m" : level >= KOV_LOG_INFO ? "\033[0;34m" : "";
}

// Formats the header (when there is a tag) and the message into one buffer,
// so that standard output's lock is held only to copy the line, then sends
// it to the handler or to standard output. With func, the message is the
// library's form: colour, "[func][line]", the text, newline, colour reset;
// without, the format is the whole message. The message is cut to 4094
// characters; a cut line of the library's form still ends in its newline and
// reset.
// Sends one formatted line to the handler, or to standard output.
int Emit(uint32_t level, const char *line, size_t length)
{
    Pair pair = {};
    uint32_t generation = 0;
    if (BeginCall(&pair, &generation)) {
        CallHandler(pair, generation, level, line);
        return (int)length;
    }
    // As printf would: the count printed, or negative on an output error.
    if (fwrite(line, 1, length, stdout) != length)
        return -1;
    return (int)length;
}

// Marks the thread's outermost hold, and a direct scope inside it.
const kov::ThreadRole kHoldRole = {"log hold"};

bool Defer(uint32_t level, const char *text, size_t length);

int Write(uint32_t level, const char *tag, const char *func, int lineNo, const char *format, va_list args)
{
    char line[kHeaderSize + kLogBufferSize];
    size_t header = 0;
    struct timespec now = {};
    if (tag != nullptr) {
        clock_gettime(CLOCK_MONOTONIC, &now);
        int h = snprintf(line, kHeaderSize, "[%s][time:%lu:%05lu]", tag, (unsigned long)now.tv_sec,
                         (unsigned long)(now.tv_nsec / 1000000));
        header = h < 0 ? 0 : (size_t)h < kHeaderSize ? (size_t)h : kHeaderSize - 1;
    }
    char *message = line + header;
    message[0] = '\0';
    constexpr size_t kMessageMax = kLogBufferSize - 2;  // 4094 characters
    size_t length = 0;
    if (func == nullptr) {
        vsnprintf(message, kMessageMax + 1, format, args);
        length = strlen(message);
    } else {
        const char *colour = ColourOf(level);
        const char *reset = colour[0] != '\0' ? "\n\033[0m" : "\n";
        size_t resetLength = strlen(reset);
        int p = snprintf(message, kMessageMax + 1 - resetLength, "%s[%s][%04d]", colour, func, lineNo);
        length = p < 0 ? 0 : strlen(message);
        vsnprintf(message + length, kMessageMax + 1 - resetLength - length, format, args);
        length += strlen(message + length);
        memcpy(message + length, reset, resetLength + 1);
        length += resetLength;
    }
    length += header;
    if (Defer(level, line, length))
        return (int)length;
    return Emit(level, line, length);
}

}  // namespace

namespace kov {

// A line held in a node of its own: its level and its text.
struct LogHold::Line {
    Line *next;
    uint32_t level;
    size_t length;
    char text[1];
};

namespace {

// One line of a hold's buffer, in the table at the buffer's end.
struct HeldLine {
    uint32_t level;
    uint32_t length;
};

// The hold that keeps the calling thread's lines: its outermost, or a
// direct scope; null when there is none.
LogHold *CurrentHold()
{
    const ThreadRoleScope *scope = ThreadRoleScope::Find(kHoldRole);
    return scope != nullptr ? static_cast<LogHold *>(const_cast<void *>(scope->Owner())) : nullptr;
}

}  // namespace

LogHold::LogHold(Kind kind, char *buffer, size_t size) : kind_(kind), buffer_(buffer), size_(size)
{
    LogHold *current = CurrentHold();
    // Inside a direct scope a hold starts afresh, as on a thread with none.
    if (current != nullptr && current->kind_ == kDirect)
        current = nullptr;
    if (current != nullptr) {
        outer_ = current;
        if (kind == kUnderLock) {
            // A deferral is declared before its lock is taken, and under
            // that lock the thread tells a listener something (a record, a
            // sync phase) that may lead to a callback on another thread:
            // what it logged before goes out now, while writing is still
            // allowed, so it is out before anything that follows from it,
            // and the lines the deferral covers need no node of their own.
            if (current->locks_ == 0)
                current->WriteHeld();
            current->locks_++;
        }
        if (kind != kDirect || current->locks_ != 0)
            return;  // the outermost keeps this one's lines
        current->WriteHeld();
    }
    scope_ = new (scopeStorage_) ThreadRoleScope(kHoldRole, this);
    if (kind == kUnderLock)
        locks_ = 1;
}

LogHold::~LogHold()
{
    if (scope_ == nullptr) {
        if (kind_ == kUnderLock)
            outer_->locks_--;
        return;
    }
    scope_->~ThreadRoleScope();
    scope_ = nullptr;
    // Every scope nested in this one has ended: none of the caller's locks
    // that a deferral covered is held any more.
    locks_ = 0;
    WriteHeld();
}

void LogHold::Flush()
{
    LogHold *hold = scope_ != nullptr ? this : outer_;
    if (hold != nullptr && hold->locks_ == 0)
        hold->WriteHeld();
}

bool LogHold::Append(uint32_t level, const char *text, size_t length)
{
    // One byte beyond the text stays free: writing to a handler ends each
    // line there with a NUL for the length of the call.
    const size_t table = (count_ + 1) * sizeof(HeldLine);
    if (size_ < table || size_ - table < used_ + 1 || size_ - table - used_ - 1 < length)
        return false;
    memcpy(buffer_ + used_, text, length);
    HeldLine held = {level, static_cast<uint32_t>(length)};
    memcpy(buffer_ + size_ - table, &held, sizeof held);
    used_ += length;
    count_++;
    return true;
}

bool LogHold::Keep(uint32_t level, const char *text, size_t length)
{
    if (kind_ == kDirect || writing_)
        return false;
    // Once a line went to a node, the later ones follow it there.
    if (first_ == nullptr && Append(level, text, length))
        return true;
    if (locks_ == 0) {
        // What is held goes first, so a line too long for the buffer is
        // written at once in its place.
        WriteHeld();
        return Append(level, text, length);
    }
    auto *line = static_cast<Line *>(KovCalloc(1, offsetof(Line, text) + length + 1));
    if (line == nullptr)
        return false;
    line->level = level;
    line->length = length;
    memcpy(line->text, text, length);
    if (last_ != nullptr)
        last_->next = line;
    else
        first_ = line;
    last_ = line;
    return true;
}

void LogHold::WriteHeld()
{
    if (writing_)
        return;
    writing_ = true;
    // In the order they were logged. Each handler call takes the destination
    // anew, as a line written at once would; once it is standard output,
    // the rest goes there in one locked write.
    size_t at = 0;
    for (size_t i = 0; i < count_; ++i) {
        HeldLine held;
        memcpy(&held, buffer_ + size_ - (i + 1) * sizeof(HeldLine), sizeof held);
        Pair pair = {};
        uint32_t generation = 0;
        if (!BeginCall(&pair, &generation)) {
            size_t rest = used_ - at;
            (void)fwrite(buffer_ + at, 1, rest, stdout);
            break;
        }
        char *line = buffer_ + at;
        char after = line[held.length];
        line[held.length] = '\0';
        CallHandler(pair, generation, held.level, line);
        line[held.length] = after;
        at += held.length;
    }
    used_ = 0;
    count_ = 0;
    Line *line = first_;
    first_ = nullptr;
    last_ = nullptr;
    while (line != nullptr) {
        Line *next = line->next;
        Emit(line->level, line->text, line->length);
        free(line);
        line = next;
    }
    writing_ = false;
}

void LogFlush()
{
    LogHold *hold = CurrentHold();
    if (hold != nullptr)
        hold->Flush();
}

}  // namespace kov

namespace {

// Holds a formatted line back while the calling thread has a hold open.
// False when it has none, inside the log handler, or when the hold cannot
// keep the line: the line is then written at once.
bool Defer(uint32_t level, const char *text, size_t length)
{
    kov::LogHold *hold = kov::CurrentHold();
    if (hold == nullptr || InHandler())
        return false;
    return hold->Keep(level, text, length);
}

}  // namespace

extern "C" int LOG(uint32_t level, const char *tag, const char *format, ...)
{
    if (!KovLogWants(level))
        return 0;
    va_list args;
    va_start(args, format);
    int r = Write(level, tag, nullptr, 0, format, args);
    va_end(args);
    return r;
}

extern "C" int KovLogLine(uint32_t level, const char *tag, const char *func, int lineNo, const char *format, ...)
{
    if (!KovLogWants(level))
        return 0;
    va_list args;
    va_start(args, format);
    int r = Write(level, tag, func != nullptr ? func : "", lineNo, format, args);
    va_end(args);
    return r;
}
