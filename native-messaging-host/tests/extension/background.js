// The test drives these from the service worker's console.
const HOST = 'app.shotharbor.desktop';

// One request on a port of its own: { reply } or { error }.
globalThis.sendOnce = (message) =>
  chrome.runtime.sendNativeMessage(HOST, message).then(
    (reply) => ({ reply }),
    (error) => ({ error: error.message }),
  );

// Several requests on one long-lived port: { replies, error? }.
globalThis.overPort = (messages) =>
  new Promise((resolve) => {
    const replies = [];
    const port = chrome.runtime.connectNative(HOST);
    port.onMessage.addListener((reply) => {
      replies.push(reply);
      if (replies.length === messages.length) {
        port.disconnect();
        resolve({ replies });
      }
    });
    port.onDisconnect.addListener(() => resolve({ replies, error: chrome.runtime.lastError?.message ?? 'disconnected' }));
    for (const message of messages) port.postMessage(message);
  });
