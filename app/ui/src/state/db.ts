// The interface's indexed database "calvane", version 5: chat sessions, memory facts, the cost
// ledger, large images and long-task records.
export const DB_NAME = 'calvane';
export const DB_VERSION = 5;

const STORES: { name: string; keyPath: string; indexes: string[] }[] = [
  { name: 'sessions', keyPath: 'id', indexes: ['updatedAt'] },
  { name: 'config', keyPath: 'key', indexes: [] },
  { name: 'facts', keyPath: 'id', indexes: ['category', 'agentId', 'lastUsed'] },
  { name: 'cost_ledger', keyPath: 'id', indexes: ['agentId', 'at'] },
  { name: 'image_blobs', keyPath: 'id', indexes: [] },
  { name: 'tasks', keyPath: 'id', indexes: ['taskId', 'status', 'owner', 'sourceSessionId', 'cleanupAfter'] },
  { name: 'task_events', keyPath: 'id', indexes: ['taskId', 'at'] },
];

// Creates each missing store (and its indexes); existing stores and records stay.
function upgrade(db: IDBDatabase, tx: IDBTransaction | null): void {
  for (const s of STORES) {
    if (db.objectStoreNames.contains(s.name)) {
      const store = tx?.objectStore(s.name);
      if (store) for (const i of s.indexes) if (!store.indexNames.contains(i)) store.createIndex(i, i, { unique: false });
      continue;
    }
    const store = db.createObjectStore(s.name, { keyPath: s.keyPath });
    for (const i of s.indexes) store.createIndex(i, i, { unique: false });
  }
}

export function openDatabase(): Promise<IDBDatabase> {
  return new Promise((resolve, reject) => {
    let request: IDBOpenDBRequest;
    try {
      request = indexedDB.open(DB_NAME, DB_VERSION);
    } catch (e) {
      reject(e);
      return;
    }
    request.onupgradeneeded = () => upgrade(request.result, request.transaction);
    request.onsuccess = () => {
      const db = request.result;
      // Another page opening a newer version: let it.
      db.onversionchange = () => db.close();
      resolve(db);
    };
    request.onerror = () => reject(request.error);
    request.onblocked = () => reject(new Error('database upgrade blocked'));
  });
}

// A shared connection; a failed open is forgotten so the next call opens again.
let shared: Promise<IDBDatabase> | null = null;
export function db(): Promise<IDBDatabase> {
  if (!shared) {
    shared = openDatabase();
    shared.catch(() => {
      shared = null;
    });
  }
  return shared;
}

// The memory-facts accessor keeps a failed open for the rest of the run.
let factsDb: Promise<IDBDatabase> | null = null;
export function factsDatabase(): Promise<IDBDatabase> {
  if (!factsDb) factsDb = openDatabase();
  return factsDb;
}

export function resetDatabaseForTests(): void {
  shared?.then((d) => d.close()).catch(() => {});
  factsDb?.then((d) => d.close()).catch(() => {});
  shared = null;
  factsDb = null;
}

export function requestResult<T>(r: IDBRequest<T>): Promise<T> {
  return new Promise((resolve, reject) => {
    r.onsuccess = () => resolve(r.result);
    r.onerror = () => reject(r.error);
  });
}

export function transactionDone(tx: IDBTransaction): Promise<void> {
  return new Promise((resolve, reject) => {
    tx.oncomplete = () => resolve();
    tx.onerror = () => reject(tx.error);
    tx.onabort = () => reject(tx.error ?? new Error('transaction aborted'));
  });
}
