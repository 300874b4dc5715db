export interface CreateRoomDialogProps {
  onClose(): void;
  /** A room was created; the root reads the list again. */
  onCreated(): Promise<void>;
}

export function CreateRoomDialog(_: CreateRoomDialogProps) {
  return null;
}
