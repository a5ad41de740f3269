// The page's event socket to its receiver: each message is a call
// {method, args} of one of the page's handlers; the page's own messages
// (settings, its view) go the other way as JSON.

// Calls the handler a message names; a method the page does not know (from
// a newer program) is left alone.
export function dispatch(handlers, text) {
  const call = JSON.parse(text);
  if (Object.prototype.hasOwnProperty.call(handlers, call.method)) handlers[call.method](call.args);
}

// Opens the socket at url: handlers take its calls, opened and closed are
// called as it opens and closes.
export function connect(url, handlers, opened, closed) {
  const socket = new WebSocket(url);
  socket.onmessage = function (message) { dispatch(handlers, message.data); };
  socket.onopen = opened;
  socket.onclose = closed;
  return socket;
}

// Sends value as JSON while the socket is open; false when it was not.
export function sendJson(socket, value) {
  if (!socket || socket.readyState !== WebSocket.OPEN) return false;
  socket.send(JSON.stringify(value));
  return true;
}
