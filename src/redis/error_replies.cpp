/*
 * Builds the shared error replies once, during static initialization, as namespace-scope objects,
 * so that outcomes and handlers can point at them without owning them; other static initializers
 * must not rely on them.
 */
#include "redis/error_replies.h"

namespace wsgate::redis {

const ErrorReply ErrMethodNotSupported = NewErrorReply("Method is not supported");
const ErrorReply ErrNotEnoughArgs = NewErrorReply("Not enough arguments for the command");
const ErrorReply ErrWrongArgsNumber = NewErrorReply("Wrong number of arguments");
const ErrorReply ErrExpectInteger = NewErrorReply("Expected integer");
const ErrorReply ErrExpectPositivInteger = NewErrorReply("Expected positive integer");
const ErrorReply ErrExpectMorePair = NewErrorReply("Expected at least one key val pair");
const ErrorReply ErrExpectEvenPair = NewErrorReply("Got uneven number of key val pairs");

}  // namespace wsgate::redis
