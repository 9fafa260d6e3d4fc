// This WebKit looks for capture devices on the program's first microphone
// request, which then opens about half a second late (longer on a busy
// machine), and the first word of the first question is lost. Listing the
// devices does that search without opening the microphone: done once, when
// a view from which the user may soon speak is shown, the first press opens
// at once.
let devicesListed: Promise<unknown> | null = null;
export function prepareMicrophone(): void {
  if (devicesListed || typeof navigator === "undefined" || typeof navigator.mediaDevices?.enumerateDevices !== "function") return;
  devicesListed = navigator.mediaDevices.enumerateDevices().catch(() => undefined);
}

