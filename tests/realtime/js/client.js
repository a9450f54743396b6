// A real Socket.IO client against the core's realtime channel, driven by
// tests/realtime/socketio_client_test.cpp. Every line on standard output is
// one JSON record of what a client saw:
//   {"who", "event": "connect" | "connect_error" | "disconnect" | "upgrade" | "message", ...}
// CORE_URL: the server; GOOD_TOKEN: an access token the server signed;
// BAD_TOKEN: one it must refuse. The process ends after LIFE_MS.
const { io } = require("socket.io-client");

const url = process.env.CORE_URL;
const out = (record) => process.stdout.write(JSON.stringify(record) + "\n");

function watch(who, token, options) {
  const s = io(url, {
    auth: { token },
    reconnectionDelay: 200,
    reconnectionDelayMax: 1000,
    timeout: 5000,
    ...options,
  });
  // Every new connection of the manager (the first and each reconnect)
  // opens on polling; its upgrade may finish before or after the connect.
  s.io.on("open", () => s.io.engine.on("upgrade", (t) => out({ who, event: "upgrade", transport: t.name })));
  s.on("connect", () => out({ who, event: "connect", transport: s.io.engine.transport.name }));
  s.on("connect_error", (e) => out({ who, event: "connect_error", message: e.message }));
  s.on("disconnect", (reason) => out({ who, event: "disconnect", reason }));
  s.onAny((name, ...args) => out({ who, event: "message", name, args }));
  return s;
}

watch("good", process.env.GOOD_TOKEN, {});
watch("refused", process.env.BAD_TOKEN, { reconnection: false });
setTimeout(() => process.exit(0), Number(process.env.LIFE_MS || 60000));
