#pragma once
// The RESP version a control connection speaks: RESP2 until the client asks
// for RESP3 with HELLO 3. Under RESP3 maps, push frames and nulls take the
// types RESP3 has for them; every other reply keeps its RESP2 bytes.
namespace wsgate::redis {

enum class Protocol { Resp2 = 2, Resp3 = 3 };

}  // namespace wsgate::redis
