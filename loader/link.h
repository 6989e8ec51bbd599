// The building blocks of every loader command: the bounded wait, the counted
// and queued reads, the echo check and the command exchange.
#pragma once

#include <cstddef>

namespace loader {

constexpr unsigned short kPollBudget = 0xFFFF;  // 65536 polls that find too few bytes
constexpr char CR = 0x0D;
constexpr char LF = 0x0A;

// Polls the input queue until it holds at least n bytes or the countdown is
// spent. The countdown is tested before it is lowered and wraps from 0 to
// 65535. Returns the queue length that the last poll saw. Where the port's
// wiring gives a reply wait, a spent countdown does not end the wait before
// that many seconds from its start (looking every millisecond), unless bytes
// that came meanwhile are followed by 0.1 s of silence (a reply shorter than
// the threshold). The wait's end is noted in the failure record.
int WaitForBytes(int n, unsigned short* countdown);

// Counted read: exactly k bytes asked of the port, which waits up to its
// time-out for the missing ones. Positions that get no byte keep their value.
void ReadCounted(char* buffer, int k);

// Queued read: count bytes, but never more than the buffer's capacity; a
// count of 0 or less reads nothing. Surplus bytes stay queued.
void ReadQueued(char* buffer, size_t capacity, int count);

// Sends count bytes (and notes them for the failure record).
void Send(const char* text, size_t count);
void SendByte(char c);

// The bytes read back (up to the first zero, or all capacity bytes) must be
// exactly text.
bool EchoMatches(const char* echo, size_t capacity, const char* text);

enum class ReadKind { Counted, QueuedFresh, QueuedLastPoll };

// A bounded wait for `threshold` bytes with a fresh budget, then a read of
// the given kind (a counted read takes `threshold` bytes).
void WaitAndRead(int threshold, ReadKind kind, char* buffer, size_t capacity);

// The command exchange up to the reply: flush the input queue, send the text,
// wait for and check its echo, send CR, wait for and read the reply. Returns
// false when the echo does not match (no CR is sent then; the failure is
// recorded).
bool Exchange(const char* text, size_t count, ReadKind echoKind, char* echo, size_t echoCapacity,
              int replyThreshold, ReadKind replyKind, char* reply, size_t replyCapacity);

// True when c occurs among the first n bytes of buffer.
bool Contains(const char* buffer, size_t n, char c);

}  // namespace loader
