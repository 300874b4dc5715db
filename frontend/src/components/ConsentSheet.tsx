export function ConsentSheet({ onAnswer }: { onAnswer(allow: boolean): void }) {
  return (
    <div className="consent-layer">
      <div className="consent-card card emphasised" role="dialog" aria-label="Анонимная диагностика">
        <h3>Анонимная диагностика</h3>
        <p>
          Мы собираем анонимные технические данные (подключения, ошибки, версию приложения) для улучшения качества. Имена
          пользователей и IP-адреса <b>не передаются</b>.
        </p>
        <div className="buttons">
          <button type="button" className="allow" onClick={() => onAnswer(true)}>
            Разрешить
          </button>
          <button type="button" className="refuse" onClick={() => onAnswer(false)}>
            Отказаться
          </button>
        </div>
      </div>
    </div>
  );
}
