<?php
// Answers every WebSocket message forwarded by wsgate: the message comes
// as the POST body, the client as CGI variables. The answer body goes back
// to the same WebSocket client.
header('Content-Type: application/json');

// With <fcgi_events>connect</fcgi_events>, wsgate calls the script once when
// a client connects, before any of its messages: the answer is the client's
// first message. A session cookie arrives with <forward_headers>Cookie</forward_headers>.
if (($_SERVER['WSGATE_EVENT'] ?? '') === 'connect') {
    echo json_encode([
        'uuid' => $_SERVER['PROXY_UUID'] ?? '',
        'event' => 'connect',
        'cookie' => $_SERVER['HTTP_COOKIE'] ?? null,
    ], JSON_UNESCAPED_SLASHES | JSON_INVALID_UTF8_SUBSTITUTE);
    return;
}

$cgi = [];
foreach (['PROXY_UUID', 'REMOTE_ADDR', 'REMOTE_PORT', 'REQUEST_METHOD', 'CONTENT_LENGTH',
          'CONTENT_TYPE', 'QUERY_STRING', 'SCRIPT_FILENAME'] as $name) {
    $cgi[$name] = $_SERVER[$name] ?? null;
}
if (isset($_SERVER['HTTP_COOKIE'])) {
    $cgi['HTTP_COOKIE'] = $_SERVER['HTTP_COOKIE'];
}
// Variables set by <header_params> in wsgate's config.xml, named APP_...
foreach ($_SERVER as $name => $value) {
    if (strncmp($name, 'APP_', 4) === 0) {
        $cgi[$name] = $value;
    }
}

echo json_encode([
    'uuid' => $_SERVER['PROXY_UUID'] ?? '',
    'echo' => file_get_contents('php://input'),
    'cgi' => $cgi,
], JSON_UNESCAPED_SLASHES | JSON_INVALID_UTF8_SUBSTITUTE);
