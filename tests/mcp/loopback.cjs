// Preloaded into the MCP reference server for tests: every listen() binds 127.0.0.1
// only, and the port actually bound is printed on stderr as "ZV_LISTENING <port>", so
// tests can start it on port 0.
'use strict'
const net = require('net')
const listen = net.Server.prototype.listen
net.Server.prototype.listen = function (...args) {
  let port = 0
  let callback
  if (typeof args[args.length - 1] === 'function') callback = args.pop()
  if (typeof args[0] === 'object' && args[0] !== null) port = Number(args[0].port || 0)
  else if (args.length > 0) port = Number(args[0] || 0)
  this.once('listening', () => {
    process.stderr.write(`ZV_LISTENING ${this.address().port}\n`)
  })
  return listen.call(this, { port, host: '127.0.0.1' }, callback)
}
