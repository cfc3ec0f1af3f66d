#include "proxy/config/config.h"

namespace wsgate::proxy {

ProxyConfig Config;

}  // namespace wsgate::proxy
