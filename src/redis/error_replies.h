#pragma once
// Error replies shared by every connection; built once, never changed.
#include "redis/reply.h"

namespace wsgate::redis {

extern const ErrorReply ErrMethodNotSupported;
extern const ErrorReply ErrNotEnoughArgs;
extern const ErrorReply ErrWrongArgsNumber;
extern const ErrorReply ErrExpectInteger;
extern const ErrorReply ErrExpectPositivInteger;
extern const ErrorReply ErrExpectMorePair;
extern const ErrorReply ErrExpectEvenPair;

}  // namespace wsgate::redis
