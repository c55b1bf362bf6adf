// Attaching in the browser: no path picker and no clipboard files, so each
// chosen or dropped file goes to the server's "/upload" (the token in the
// Authorization header) and the path it answers is read with read_attachments.

import { call, errorText } from "../bridge";
import { currentPageMode } from "../bridge/page_mode";
import { composerState, type Attachment } from "./state";
import { ATTACH_LIMIT, OVER_LIMIT } from "./text";

export function uploadAddress(server: string, name: string): string {
  const origin = new URL(server.replace(/^ws/, "http")).origin;
  return `${origin}/upload?${new URLSearchParams({ name }).toString()}`;
}

// The browser's file chooser; resolves with the chosen files (none when
// the chooser is dismissed).
export function chooseFiles(): Promise<File[]> {
  return new Promise((resolve) => {
    const input = document.createElement("input");
    input.type = "file";
    input.multiple = true;
    input.style.display = "none";
    input.addEventListener("change", () => {
      resolve([...(input.files ?? [])]);
      input.remove();
    });
    input.addEventListener("cancel", () => {
      resolve([]);
      input.remove();
    });
    document.body.appendChild(input);
    input.click();
  });
}

function sendFile(file: File, onProgress: (pct: number) => void): Promise<string> {
  const mode = currentPageMode();
  return new Promise((resolve, reject) => {
    const xhr = new XMLHttpRequest();
    xhr.open("POST", uploadAddress(mode.server, file.name));
    xhr.setRequestHeader("Authorization", `Bearer ${mode.token ?? ""}`);
    xhr.upload.onprogress = (e) => {
      if (e.lengthComputable && e.total > 0) onProgress(Math.round((e.loaded / e.total) * 100));
    };
    xhr.onload = () => {
      if (xhr.status === 200) resolve(xhr.responseText.trim());
      else reject(new Error(`upload failed: ${xhr.status} ${xhr.statusText}`.trim()));
    };
    xhr.onerror = () => reject(new Error("upload failed: the server could not be reached"));
    xhr.send(file);
  });
}

interface AttachmentInfo {
  path: string;
  name: string;
  size: number;
  isImage?: boolean;
  preview?: string | null;
}

// Uploads each file and adds it to the target's chips; a file over the
// limit stays as a chip with its error, which blocks sending.
export async function attachFiles(key: string, files: File[]): Promise<void> {
  for (const file of files) {
    const stand = `upload:${crypto.randomUUID()}`;
    if (file.size > ATTACH_LIMIT) {
      composerState.addFiles(key, [{ path: stand, name: file.name, size: file.size, error: OVER_LIMIT }]);
      continue;
    }
    composerState.addFiles(key, [{ path: stand, name: file.name, size: file.size, uploading: 0 }]);
    try {
      const path = await sendFile(file, (pct) => composerState.editFile(key, stand, { uploading: pct }));
      const infos = await call<AttachmentInfo[]>("read_attachments", { paths: [path] });
      const info = infos?.[0];
      const chip: Attachment = info
        ? { path: info.path, name: info.name || file.name, size: info.size, isImage: info.isImage, preview: info.preview ?? null }
        : { path, name: file.name, size: file.size };
      const cur = composerState.files(key);
      composerState.setFiles(key, cur.some((c) => c.path === chip.path) ? cur.filter((c) => c.path !== stand) : cur.map((c) => (c.path === stand ? chip : c)));
    } catch (err) {
      composerState.editFile(key, stand, { uploading: undefined, error: errorText(err) });
    }
  }
}

export function sendBlocked(files: Attachment[]): boolean {
  return files.some((f) => f.error !== undefined || f.uploading !== undefined);
}
